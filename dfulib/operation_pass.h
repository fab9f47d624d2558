// The work of one pass on its operation's thread: the DFU requests
// (dfu_requests.cpp) and the passes built on them (erase_pass.cpp,
// write_pass.cpp, service_passes.cpp, upload_pass.cpp). Private to the operation engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "dfulib/operation_engine.h"
#include "dfulib/poll_backoff.h"
#include "dfulib/unit_watch.h"

namespace dfulib {

// Not a result code: the caller stopped the pass.
inline constexpr DfuResult kStopped = 0;
// Not a result code either: the device refused a data block with an error
// status, and the caller that asked to hear of it (WriteStretch with
// `refusedAt`) decides what follows; the device is left in dfuERROR and its
// answer in OperationPass::refusal_.
inline constexpr DfuResult kRefusedWrite = 1;

inline constexpr std::uint8_t kCommandErase = 0x41;

class OperationPass {
public:
    explicit OperationPass(Operation& op);
    DfuResult Run();

private:
    // --- the record, the summary, the diagnostics (operation_engine.cpp) ----
    template <typename F>
    void Update(F&& f) {
        std::lock_guard lock(op_.mutex_);
        f(op_.record_, op_.summary_);
    }
    void Step(std::uint32_t request);
    void Note(std::string line);
    // The pass's failure: its sentence goes to the diagnostics and, through
    // the status call, to the caller's last failure.
    DfuResult Fail(DfuResult code, std::string sentence, FailureKind kind = FailureKind::Other,
                   FailureDetail detail = {});
    bool Stopping() const { return op_.stop_.Raised(); }
    // Before a request that starts new work: when the caller asked the pass
    // to end after the request in hand, brings the device to dfuIDLE and
    // answers kStopped.
    DfuResult EndHere();
    // Counts `cost` as done (pass_cost.h) and moves Percent, at most to 99.
    void Advance(std::uint64_t cost);

    // --- requests (dfu_requests.cpp) ----------------------------------------
    DfuResult Begin();
    DfuResult ToIdle();
    // Ends a pass whose work is done with the device in dfuIDLE, so whatever
    // comes next (another pass, another program) finds it there.
    DfuResult LeaveIdle();
    DfuResult Plain(std::uint32_t request, std::uint8_t bRequest);
    DfuResult GetStatus(DfuStatus* status);
    // One GETSTATUS on the wire: its USB outcome and the bytes received;
    // a whole answer lands in *status and in the record.
    UsbStatus AskStatus(DfuStatus* status, std::size_t* received);
    // `mayRefuse`: an error status answers kRefusedWrite instead of failing
    // the pass.
    DfuResult Download(std::uint16_t block, std::span<const std::uint8_t> data, bool mayRefuse = false);
    DfuResult Await(bool mayRefuse = false);
    // The failure of a status answer other than OK, or in dfuERROR: kind
    // Refused, its bStatus and bState in the detail, the sentence `what`
    // followed by the status and state.
    DfuResult Refused(const DfuStatus& status, const std::string& what);
    // Between two polls of a device in dfuDNBUSY: waits what it asked for
    // (`backoff`), or fails with RetryLimit once more than kBusyLimitMs of
    // its time since `startMs` would pass; `doing` words the sentence
    // (" removing its read protection", or "").
    DfuResult WaitWhileBusy(const DfuStatus& status, std::uint64_t startMs, PollBackoff& backoff, const char* doing);
    // A GETSTATUS the device may leave unanswered because it is resetting
    // or has gone (leave, unprotect): false, with why in *silence, when it
    // does; else the answer, also kept in the record.
    bool StatusIfThere(DfuStatus* status, std::string* silence);
    DfuResult Command(std::uint8_t command, std::uint32_t address);
    // How long a device has, after a request to leave DFU mode and again
    // after a reset, to go from the bus: its wDetachTimeOut, bounded.
    std::uint32_t DepartureBoundMs() const;
    // The settle rule, once the unit has left DFU mode to start its
    // firmware: watched for options_.settleMs, it counts as started unless
    // it comes back in DFU mode on its port meanwhile (then the pass fails,
    // `prefix` + "back in DFU mode 310 ms after it left"); one that comes
    // back running its application counts at once. The summary's `start`
    // says which.
    DfuResult ConfirmStart(UnitWatch& watch, const std::string& prefix);
    // The state of a device still in DFU mode after the leave request and
    // a reset, through the handle or, if that one no longer reaches it, a
    // new one; false when it does not say.
    bool StateAfterReset(std::uint8_t* state);
    // Writes `data` from `address` on, in blocks placed as BlockWalk says.
    // With `refusedAt`, a data block the device refuses with an error status
    // ends the stretch with kRefusedWrite and its address there, the blocks
    // before it written.
    DfuResult WriteStretch(std::uint32_t address, std::span<const std::uint8_t> data,
                           std::uint32_t* refusedAt = nullptr);
    // Reads the bytes from `address` on into `out`, counting their read cost
    // as it goes. A stalled block is asked for once more after the error is
    // cleared (operation_engine.h). When the device will not read (stalled
    // again, a short answer) the device is brought back to dfuIDLE, reading
    // is given up for the rest of the pass (canRead_ false, the reason in
    // unreadable_), and the call still succeeds with *complete false.
    DfuResult Read(std::uint32_t address, std::span<std::uint8_t> out, bool* complete);
    // The same, block by block: `onBlock` gets each block's address and
    // bytes as it arrives and answers false to read no further (the device is
    // then brought back to dfuIDLE, *complete true, the rest not counted).
    using BlockReader = std::function<bool(std::uint32_t, std::span<const std::uint8_t>)>;
    DfuResult ReadBlocks(std::uint32_t address, std::size_t size, const BlockReader& onBlock, bool* complete);
    void GiveUpReading(std::string why, UnverifiedCause cause);

    // --- the passes -----------------------------------------------------------
    DfuResult Erase();  // erase_pass.cpp
    DfuResult Write();  // write_pass.cpp
    DfuResult Compare();  // service_passes.cpp
    DfuResult Leave();    // service_passes.cpp
    DfuResult Upload();   // upload_pass.cpp
    DfuResult Unprotect();  // service_passes.cpp
    DfuResult Detach();     // detach_pass.cpp

    // --- partitions of plain DFU devices (partition_passes.cpp) --------------
    DfuResult PartitionWrite();
    DfuResult PartitionCompare();
    DfuResult PartitionRead();
    DfuResult PartitionStart();
    // UPLOAD blocks 0, 1, ... (16 bits, wrapping) of transferSize_ bytes from
    // dfuIDLE, each answer handed to `onBlock`, which answers false to read
    // no further; the device is left in dfuIDLE however it ends.
    enum class UploadEnd : std::uint8_t { Enough, Short, Stalled };
    using PartitionBlock = std::function<bool(std::span<const std::uint8_t>)>;
    DfuResult UploadPartition(const PartitionBlock& onBlock, UploadEnd* end);
    // Reads the partition against `bytes` from its first byte. `firstBlock`:
    // stop at the first block that differs (the check before a write), else
    // at the first byte. *differsAt is the first offset the partition does
    // not hold, nothing when it holds all of `bytes`; *readable false when
    // the device refused the read (unreadable_ says why).
    DfuResult ComparePartition(const ByteSource& bytes, bool firstBlock, std::optional<std::uint64_t>* differsAt,
                               FailureDetail* detail, bool* readable);
    // DNLOAD blocks 0, 1, ... of `bytes`, each awaited, then the
    // zero-length DNLOAD that ends the download.
    DfuResult DownloadPartition(const ByteSource& bytes);
    // The manifestation after the zero-length DNLOAD, by the states the
    // device reports (operation_engine.h); `watch` follows a device that
    // leaves DFU mode to finish it.
    DfuResult Manifest(UnitWatch& watch);
    // A device in dfuMANIFEST-WAIT-RESET: a USB reset (none for one that
    // detaches by itself), then the settle rule.
    DfuResult ResetToStart(UnitWatch& watch, const char* after);

    Operation& op_;
    const ImagePlan& plan_;
    const PassOptions options_;
    const std::uint32_t operation_;  // as launched: erase, write, compare, leave, upload or unprotect
    std::unique_ptr<UsbDevice> device_;
    std::uint8_t interface_ = 0;
    std::uint16_t deviceTransferSize_ = 0;  // the device's wTransferSize: its blocks' spacing
    std::uint16_t transferSize_ = 0;        // the blocks sent: that, cut to what the backend carries
    std::uint16_t detachTimeoutMs_ = 0;  // wDetachTimeOut
    std::uint8_t attributes_ = 0;        // bmAttributes
    bool canRead_ = false;    // UPLOAD may be used: bitCanUpload set, no read refused yet
    bool inDnloadIdle_ = false;  // the last DNLOAD is done and nothing has aborted it yet
    bool readRefused_ = false;  // the device refused an UPLOAD as a protected one does (ReadBlocks)
    std::string unreadable_;  // why not, once reading was given up
    DfuStatus refusal_{};     // the answer that refused the last kRefusedWrite
    UnverifiedCause unreadableCause_ = UnverifiedCause::None;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
};

}  // namespace dfulib
