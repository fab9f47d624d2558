// One pass (erase, write, compare, leave, unprotect), run on a thread of its own.
//
// The pass opens the device named by DeviceLink, reads its DFU functional
// descriptor (wTransferSize, bcdDFUVersion, bitCanDnload, bitCanUpload),
// claims the DFU interface, selects the alternate setting the image was
// filtered for, brings the device to dfuIDLE (CLRSTATUS from dfuERROR, ABORT
// from dfuDNLOAD-IDLE or dfuUPLOAD-IDLE) and then does its work. It never
// reports done over memory it has not confirmed, where the device lets it
// read:
//   erase: per erasable sector the plan touches, first an UPLOAD of the
//          sector (when it is readable), block by block until a block rules
//          the sector out of both kinds below; a sector that already holds
//          what erase-then-write would leave (the image's bytes where it
//          covers the sector, 0xFF elsewhere) is left alone (unchanged), and
//          so is one that holds 0xFF or already the image's byte wherever
//          the image goes and 0xFF elsewhere (blank: PassSummary::
//          blankSectors); any other gets one DNLOAD of command 0x41 with its
//          address. With PassOptions::eraseEvery nothing is read and every
//          erasable sector gets its 0x41. Writable sectors that cannot be
//          erased are passed over: the write pass writes them.
//   write: per run, an UPLOAD of its readable blocks in sectors that cannot
//          be erased; those blocks, and the blocks of blank sectors
//          (DfuLibraryApi::MarkBlankSectors) that already hold the image,
//          are left out. Per stretch of blocks left to write one DNLOAD of
//          command 0x21 (address pointer), then DNLOAD blocks 2, 3, ...
//          (below). When the device refuses a block of a blank sector with
//          an error status, CLRSTATUS back to dfuIDLE, command 0x41 for that
//          sector and all of its data written again; a refusal anywhere else
//          fails the pass. Then an UPLOAD of every block written that can be
//          read, and of every held block of a blank sector that received a
//          write (a device may disturb a page beside the one it writes),
//          compared byte for byte with the image. PassSummary::bytesWritten
//          counts each byte the memory ends holding once, however often it
//          was sent.
// Reading follows the address-pointer convention: command 0x21, ABORT to
// dfuIDLE, UPLOAD blocks 2, 3, ... from the pointer, ABORT back to dfuIDLE.
// Where bitCanUpload is clear, a sector is not readable in the memory map, or
// the device will not read (below), the pass reads nothing further, skips
// nothing, erases and writes as it would without reading and says so on the
// diagnostics: that alone never fails it.
// A stalled UPLOAD is followed by GETSTATUS, CLRSTATUS when the device is in
// dfuERROR, and the same UPLOAD once more: a device that answers it then
// stalled for a passing reason, and reading goes on (a diagnostic line
// says so). One that stalls again refuses the read as a protected device
// does only when its status then is dfuERROR with errSTALLEDPKT, errTARGET
// or errVENDOR; any other status (errADDRESS, a state other than dfuERROR)
// is another cause, and the reason names the address, the status and the
// state. Only the first counts as read protection (kind Locked below);
// both end reading, and so does a device that answers short.
//
// The upload pass (kOperationUpload) takes an image planned for it
// (PlanRead, read_plan.h): it reads each of the plan's read runs block by
// block, the same way, and keeps the bytes for TakeUploaded; nothing is
// erased or written. A device without bitCanUpload, or one that will not
// read (refusing as a protected device does, stalling for another cause,
// answering short), fails it with kResultUnsupported, kind Locked (the
// refusal) or Unsupported: a read-out with holes would restore a unit
// wrongly.
//
// Two more passes take an image filtered for the write pass (its plan's
// runs and sectors) and are launched under their own operation codes:
//   compare (kOperationCompare): reads every run block by block, the same
//          way, and compares it with the image; nothing is erased or
//          written. It stops at the first byte that differs: kResultDfuError,
//          kind Mismatch, the address, expected and read byte in the
//          detail. A run in a sector the map marks unreadable, a device
//          without bitCanUpload or one that will not read fails it with
//          kResultUnsupported, kind Locked (refused as a protected device
//          does) or Unsupported, since a comparison that cannot read has
//          nothing to say;
//   leave (kOperationLeave): makes the device leave DFU mode and start its
//          firmware at the plan's lowest address: command 0x21 with that
//          address, then a zero-length DNLOAD and one GETSTATUS. An answer
//          with an error status fails it (kind Refused); any other answer,
//          or none, is only what the device said: the pass is done once the
//          device's DFU-mode interface is gone from the backend's list (it
//          left the bus, or came back without it), looked for every few
//          milliseconds of the backend's time for its wDetachTimeOut (at
//          least 0.5 s, at most 5 s), and the settle rule (below) has seen
//          it stay out of DFU mode. A device still there gets one USB
//          reset (at once when it answered dfuMANIFEST-WAIT-RESET) and as
//          long again; still there then, the pass fails with
//          kResultBadStateMachine, the sentence "state dfuIDLE after the
//          leave request and a reset" (the state it reports) and the state
//          in the detail. Asked to end meanwhile, it sends no reset.
// One more takes no image (launched with Image 0; the library plans it on
// alternate setting 0, which every device has):
//   unprotect (kOperationUnprotect): asks the device to remove its read
//          protection, which makes it erase every memory it has: one DNLOAD
//          of block 0 carrying the single byte 0x92, then GETSTATUS polls
//          (waiting each bwPollTimeout) while the device answers dfuDNBUSY.
//          It writes nothing else and never reads. The device is expected to
//          reset once it has erased itself: a GETSTATUS that finds it gone,
//          stalled or silent ends the pass done, and so does a sound answer
//          that is not dfuDNBUSY. An answer with an error status fails it
//          (kResultDfuError, kind Refused, bStatus and bState in the
//          detail); a stalled 0x92 fails it as any stalled extended command
//          does; a device busy for longer than kBusyLimitMs fails it as
//          RetryLimit. Percent stays 0 until the pass is done. The device is
//          not brought back to dfuIDLE after it: it has left. EndAfterRequest
//          asked before the 0x92 goes out ends the pass without sending it;
//          once sent, the device erases itself whatever the host does.
//
// The partition passes are for plain DFU devices (DFU 1.0 and 1.1, no
// address commands: SpeaksExtendedDfu false), where an alternate setting is
// one partition, written and read from its first byte; each takes an image
// PlanPartition made for it, streams its bytes (byte_stream.h) and holds
// one block at a time. Blocks are wTransferSize cut to what the backend
// carries, numbered 0, 1, ... (16 bits, wrapping after 65535); each DNLOAD
// is awaited as above (dfuDNLOAD-SYNC answered while the device writes is
// polled like dfuDNBUSY). Reading: UPLOAD blocks from 0 from dfuIDLE, each
// asking a whole block; a short answer ends the data; a stall at the first
// block is a refusal, a later one the end of the data of a device that says
// it so; a read stopped early is ABORTed back to dfuIDLE.
//   partition write (kOperationPartitionWrite): first, when the device
//          uploads and reading is on, the partition is read and compared
//          with the file block by block, stopping at the first block that
//          differs: one that holds the whole file already is left alone
//          (every byte counted in bytesSkipped: nothing downloaded, no
//          manifestation). Else every block of the file, then the
//          zero-length DNLOAD; the CRC of what was sent must be the one the
//          source was checked with, or nothing is manifested. Then
//          GETSTATUS by state until manifestation is over:
//          dfuMANIFEST-SYNC, dfuMANIFEST and dfuDNBUSY are polled on;
//          dfuIDLE is done, the device stayed (Manifestation::Stayed) and
//          is read back up to the file's length and compared (a difference
//          fails the pass, kind Mismatch, its offset in the sentence);
//          dfuMANIFEST-WAIT-RESET, or a device that is not tolerant and
//          falls silent (a time-out) after answering dfuMANIFEST, gets a
//          USB reset (none for a device with
//          bitWillDetach, which is given its detach time-out to leave by
//          itself; on a system that cannot reset a port the person is asked
//          to re-plug it, for returnTimeoutMs), then the settle rule; it
//          cannot be read back then (UnverifiedCause::LeftDfuMode). An
//          error status or dfuERROR fails the pass, kind Refused ("the
//          device did not take the image: errFIRMWARE ..."); a device that
//          leaves the bus before it reports the end fails it, kind Gone,
//          saying that whether the image is in use is not known;
//   partition compare (kOperationPartitionCompare): reads and compares,
//          stopping at the first byte that differs (kResultDfuError, kind
//          Mismatch); a device that holds fewer bytes differs where they
//          end; one that cannot be read fails it, kind Unsupported;
//   partition read (kOperationPartitionRead): the partition's data into the
//          image's sink until the device ends it (readEnd says how: a short
//          block, a stall after data, or 4 GiB reached); a device that will
//          not read fails it, kind Unsupported;
//   partition start (kOperationPartitionStart): a USB reset of a device
//          that stayed in DFU mode after manifestation, which starts its
//          firmware, then the settle rule.
// The settle rule judges every start (the leave pass, the partition start,
// a manifestation reset): once the unit has left DFU mode, it is watched
// (unit_watch.h) on its port for PassOptions::settleMs: back in DFU mode
// there fails the pass ("back in DFU mode 310 ms after it left": a loader
// that rejected the image, a boot pin held); back running its application
// (a run-time DFU interface) counts as started at once; neither within the
// time counts as started. PassSummary::start says which.
//
// The detach pass (kOperationDetach, Image 0, on a run-time interface):
// GETSTATUS (a stall means appIDLE; a DFU-mode state fails it), then
// DETACH carrying the device's wDetachTimeOut (at most 5 s), a USB reset
// unless the device has bitWillDetach (on a system that cannot reset a port
// the person is asked to re-plug it), the handle released, and the bus
// watched for PassOptions::returnTimeoutMs for the unit in DFU mode at its
// port, or with its serial at another; never an interface that was there
// before the request and stayed. Its summary's foundAs names what it found.
// A stalled DETACH fails it (kind Unsupported); a unit that comes back
// running its application, stays, or does not come back fails it.
//
// The block size of DNLOAD and UPLOAD is wTransferSize cut to what the USB
// backend carries in one control transfer (one page through Linux's usbfs);
// when it is cut the diagnostics say so once. A device places block n at the
// pointer + (n - 2) x its own wTransferSize, whatever length the block has,
// so only blocks of that size follow one pointer as 2, 3, ...; every shorter
// block (each one when the size is cut, else a stretch's short last block)
// goes as block 2 right after an address command of its own, and so does the
// block after 0xFFFF (block_walk.h). Reads and writes are cut alike. A device
// whose wTransferSize the backend carries whole thus costs one address
// command per stretch (one more for a short last block); one with a larger
// size costs an address command per block, and for reads an ABORT around it.
//
// Each DNLOAD is followed by GETSTATUS polls that wait the bwPollTimeout the
// device asked for, until dfuDNLOAD-IDLE. A poll time-out below kShortPollMs
// is stretched by a back-off that starts at 1 ms and doubles up to
// kShortPollMs, so a device that answers 0 is never polled faster than once a
// millisecond. The pass never sends the zero-length DNLOAD that would make
// the device leave DFU mode; only the leave pass (above) does. Nor does any
// other pass send 0x92: only the unprotect pass does, and only when asked.
//
// What the record says while and after it runs:
//   Percent        work done, 0..99 while work is left, 100 once the last
//                  request has been confirmed (and, writing, the read-back
//                  compared). Reads, erases and writes weigh by their
//                  expected cost (pass_cost.h); work left out counts as done;
//   TransferSize   the device's wTransferSize, once read (as offered, even
//                  when the blocks are cut smaller);
//   Status         the last GETSTATUS answer;
//   Request        the request being performed (kRequestOpen, kRequestGet-
//                  DfuDescriptor, kRequestSelectTarget, kRequestDownload,
//                  kRequestUpload, kRequestGetStatus, kRequestClearStatus,
//                  kRequestAbort);
//   CurrentNBlock, CurrentLength
//                  block number and length of the current DNLOAD or UPLOAD
//                  (0 and 5 for an erase or address command);
//   ErrorCode      kResultOk while sound, else, from the first failure on:
//     kResultDfuError        the device answered GETSTATUS with a status other
//                            than OK or with dfuERROR (Status says which), or
//                            a block read back differs from what was written
//                            (the failure's sentence names the first
//                            differing address, the expected and the read
//                            byte);
//     kResultUnsupported     bcdDFUVersion is not 0x011A..0x011F
//                            (SpeaksExtendedDfu), bitCanDnload is
//                            clear, or the device stalled an extended command
//                            (set address, erase);
//     kResultRetryError      the device stayed dfuDNBUSY for more than
//                            kBusyLimitMs of wall time on the device's clock
//                            for one request, or asked to be left alone
//                            longer than that;
//     kResultBadStateMachine a state that does not follow from the request
//                            (no dfuDNLOAD-IDLE after a DNLOAD, a device not in
//                            DFU mode, no way back to dfuIDLE);
//     kResultBadParameter    the device lacks the alternate setting the image
//                            was filtered for;
//     kResultUnexpected      the device could not be opened or claimed, its
//                            descriptors are malformed, wTransferSize is 0, a
//                            transfer stalled, timed out or failed, the device
//                            went away, or a status answer was short.
// The failure (Operation::Failed) carries what a front end words itself:
// kind Refused with the device's bStatus and bState for an error status,
// RetryLimit for a device that stays busy, Unsupported for the version,
// bitCanDnload and a stalled extended command, Locked for a read refused as
// a protected device refuses it before anything was erased, Mismatch for a
// read-back that differs,
// NoPermission, Busy or Gone as the USB layer says.
// A stop leaves ErrorCode as it stands and Percent below 100 unless the work
// was already done. Stop ends the pass at once, even while the device works
// on a request; EndAfterRequest lets that request finish, sends ABORT and
// GETSTATUS until the device is in dfuIDLE, and then ends the pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dfulib/failure.h"
#include "dfulib/image.h"
#include "dfulib/pass_report.h"
#include "dfulib/records.h"
#include "dfulib/usb_backend.h"

namespace dfulib {

inline constexpr std::uint32_t kBusyLimitMs = 60000;
inline constexpr std::uint32_t kShortPollMs = 8;

class Operation {
public:
    // `launched` is the caller's record; its launch fields and reserved bytes
    // are kept, its progress fields start afresh.
    Operation(const OperationContext& launched, ImagePlan plan, std::shared_ptr<UsbBackend> backend,
              PassOptions options = {});
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Throws std::system_error when no thread can be made.
    void Start();
    // Ends the pass at its next request or poll wait and joins its thread.
    void Stop();
    // Asks the pass to end before its next request that would leave dfuIDLE
    // or a transfer's idle state, bringing the device back to dfuIDLE first;
    // does not wait.
    void EndAfterRequest() { endAfterRequest_.store(true, std::memory_order_release); }

    OperationContext Record() const;
    PassSummary Summary() const;
    // Why the pass failed; kind None while it has not.
    Failure Failed() const;
    bool Ended() const;
    const std::string& deviceLink() const { return link_; }
    // Lines the pass wanted to report; the window thread hands them on, so
    // the diagnostic sink is never called from the pass's thread.
    std::vector<std::string> TakeDiagnostics();
    // An upload pass's stretches, once it has ended at 100 %; moved out.
    std::vector<ImageElement> TakeUploaded();

private:
    friend class OperationPass;
    void Run();

    mutable std::mutex mutex_;
    OperationContext record_;
    PassSummary summary_;
    Failure failure_;
    bool ended_ = false;
    std::vector<std::string> diagnostics_;
    std::vector<ImageElement> uploaded_;

    const ImagePlan plan_;
    const PassOptions options_;
    const std::string link_;
    std::shared_ptr<UsbBackend> backend_;
    StopSignal stop_;
    std::atomic<bool> endAfterRequest_{false};
    std::thread thread_;
};

// Why a plan cannot be launched, or empty when it can.
std::string PlanProblem(const ImagePlan& plan, std::uint32_t operation);

}  // namespace dfulib
