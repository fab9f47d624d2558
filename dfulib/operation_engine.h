// One erase or write pass, run on a thread of its own.
//
// The pass opens the device named by DeviceLink, reads its DFU functional
// descriptor (wTransferSize, bcdDFUVersion, bitCanDnload), claims the DFU
// interface, selects the alternate setting the image was filtered for, brings
// the device to dfuIDLE (CLRSTATUS from dfuERROR, ABORT from dfuDNLOAD-IDLE
// or dfuUPLOAD-IDLE) and then does its work:
//   erase: per sector one DNLOAD of command 0x41 with the sector's address;
//   write: per contiguous run one DNLOAD of command 0x21 (address pointer),
//          then DNLOAD blocks 2, 3, ... of wTransferSize bytes (a run longer
//          than block 0xFFFF allows gets a fresh address command);
// each DNLOAD followed by GETSTATUS polls that wait exactly the bwPollTimeout
// the device asked for, until dfuDNLOAD-IDLE. The pass never sends the
// zero-length DNLOAD that would make the device leave DFU mode.
//
// What the record says while and after it runs:
//   Percent        sectors (erase) or bytes (write) done, 0..99 while work is
//                  left, 100 once the last request has been confirmed;
//   TransferSize   the device's wTransferSize, once read;
//   Status         the last GETSTATUS answer;
//   Request        the request being performed (kRequestOpen, kRequestGet-
//                  DfuDescriptor, kRequestSelectTarget, kRequestDownload,
//                  kRequestGetStatus, kRequestClearStatus, kRequestAbort);
//   CurrentNBlock, CurrentLength
//                  block number and length of the current DNLOAD (0 and 5
//                  for an erase or address command);
//   ErrorCode      kResultOk while sound, else, from the first failure on:
//     kResultDfuError        the device answered GETSTATUS with a status other
//                            than OK or with dfuERROR (Status says which);
//     kResultUnsupported     bcdDFUVersion is not 0x011A, bitCanDnload is
//                            clear, or the device stalled an extended command
//                            (set address, erase);
//     kResultRetryError      the device stayed dfuDNBUSY for more than
//                            kBusyLimitMs of requested poll time or more than
//                            kBusyLimitPolls polls for one request;
//     kResultBadStateMachine a state that does not follow from the request
//                            (no dfuDNLOAD-IDLE after a DNLOAD, a device not in
//                            DFU mode, no way back to dfuIDLE);
//     kResultBadParameter    the device lacks the alternate setting the image
//                            was filtered for;
//     kResultUnexpected      the device could not be opened or claimed, its
//                            descriptors are malformed, wTransferSize is 0, a
//                            transfer stalled, timed out or failed, the device
//                            went away, or a status answer was short.
// A stop leaves ErrorCode as it stands and Percent below 100 unless the work
// was already done.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dfulib/image.h"
#include "dfulib/records.h"
#include "dfulib/usb_backend.h"

namespace dfulib {

inline constexpr std::uint32_t kBusyLimitMs = 60000;
inline constexpr std::uint32_t kBusyLimitPolls = 1000;

class Operation {
public:
    // `launched` is the caller's record; its launch fields and reserved bytes
    // are kept, its progress fields start afresh.
    Operation(const OperationContext& launched, ImagePlan plan, std::shared_ptr<UsbBackend> backend);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Throws std::system_error when no thread can be made.
    void Start();
    // Ends the pass at its next request or poll wait and joins its thread.
    void Stop();

    OperationContext Record() const;
    bool Ended() const;
    const std::string& deviceLink() const { return link_; }
    // Lines the pass wanted to report; the window thread hands them on, so
    // the diagnostic sink is never called from the pass's thread.
    std::vector<std::string> TakeDiagnostics();

private:
    friend class OperationPass;
    void Run();

    mutable std::mutex mutex_;
    OperationContext record_;
    bool ended_ = false;
    std::vector<std::string> diagnostics_;

    const ImagePlan plan_;
    const std::string link_;
    std::shared_ptr<UsbBackend> backend_;
    StopSignal stop_;
    std::thread thread_;
};

// Why a plan cannot be launched, or empty when it can.
std::string PlanProblem(const ImagePlan& plan, std::uint32_t operation);

}  // namespace dfulib
