// The passes over one partition of a plain DFU device: write (check,
// download, manifestation, read-back), compare, read, and start.
// operation_engine.h has their contract.
#include <algorithm>
#include <vector>

#include "dfulib/crc32.h"
#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

// This is the bmRequestType of a class request addressed to an interface. Bit 7 gives the
// direction: clear here for host to device, set in the next one for device to host.
constexpr std::uint8_t kToInterface = 0x21;
constexpr std::uint8_t kFromInterface = 0xA1;

// A read-out stops here when the device never says where its data ends:
// what a raw file of ours can be written back from.
constexpr std::uint64_t kMaxPartitionRead = 0xFFFFFFFFull;

constexpr const char* kLeavesToManifest =
    "the device leaves DFU mode to manifest (not manifestation tolerant): it cannot be read back";

// "differs at offset 0x10E1 (4321): expected 0x8B, read 0x9B", or, where
// the partition ended first, "the partition holds only 5000 of the file's
// 6000 bytes"; after `prefix`.
std::string Difference(const std::string& prefix, std::uint64_t at, const FailureDetail& detail, std::uint64_t size) {
    // ComparePartition sets detail.read and detail.expected together, and only on a differing
    // byte. With neither set, `at` is the number of bytes that matched before the device's data
    // ended; with both set, the dereferences below are valid.
    if (!detail.read)
        return prefix + "the partition holds only " + std::to_string(at) + " of the file's " + std::to_string(size) +
               " bytes";
    return prefix + Printf("differs at offset 0x%llX (%llu): expected 0x%02X, read 0x%02X",
                           static_cast<unsigned long long>(at), static_cast<unsigned long long>(at),
                           static_cast<unsigned>(*detail.expected), static_cast<unsigned>(*detail.read));
}

}  // namespace

// Uploads blocks from number 0 and hands each to onBlock until the device ends the data, stalls,
// or onBlock returns false. Callers should look at *end only on kResultOk; it tells which of the
// three happened.
DfuResult OperationPass::UploadPartition(const PartitionBlock& onBlock, UploadEnd* end) {
    std::vector<std::uint8_t> buffer(transferSize_);
    std::uint16_t number = 0;
    // The block number is 16 bits and wraps from 65535 to 0, as DFU block numbers do. With
    // 2048-byte blocks that happens after 128 MiB, so callers count bytes themselves and do not
    // derive an offset from it.
    for (;; ++number) {
        if (DfuResult r = EndHere(); r != kResultOk) return r;
        Update([&](OperationContext& r, PassSummary&) {
            r.Request = kRequestUpload;
            r.CurrentNBlock = number;
            r.CurrentLength = transferSize_;
        });
        if (Stopping()) return kStopped;
        std::size_t received = 0;
        const UsbStatus s = device_->ControlIn({kFromInterface, kDfuUpload, number, interface_}, buffer, &received,
                                               kControlTimeoutMs);
        if (s == UsbStatus::Stall) {
            // The end of a partition that ends on a full block, as some
            // devices say it, or a refusal: the caller tells which.
            *end = UploadEnd::Stalled;
            // A stalled request can leave the device in dfuERROR, where it would refuse the next
            // upload or download.
            return ToIdle();
        }
        if (s != UsbStatus::Ok)
            return Fail(kResultUnexpected, "UPLOAD block " + std::to_string(number) + ": " + UsbStatusText(s),
                        FailureKindOf(s));
        // Any block under transferSize_ ends the data, an empty one included. With 2048-byte
        // transfers, 5000 bytes arrive as 2048, 2048 and 904; 4096 bytes arrive as two full
        // blocks, then an empty one or a stall.
        const bool full = received == buffer.size();
        // Called before the short-block test so that the last partial block is delivered too. Its
        // answer matters only after a full block, since a short one has ended the transfer
        // already.
        const bool more = onBlock(std::span<const std::uint8_t>(buffer.data(), received));
        if (!full) {
            *end = UploadEnd::Short;  // the device is back in dfuIDLE
            return kResultOk;
        }
        // After a full block the device still expects another UPLOAD, so stopping early takes an
        // abort to bring it back to dfuIDLE.
        if (!more) {
            *end = UploadEnd::Enough;
            return Plain(kRequestAbort, kDfuAbort);
        }
    }
}

// Compares the partition with the file, block by block, up to the first difference or the file's
// end. kResultOk means only that the comparison could be made or was refused: the caller must look
// at *readable first, then at *differsAt, which is empty when all the file's bytes matched. What
// the partition holds past the file's end is not compared.
DfuResult OperationPass::ComparePartition(const ByteSource& bytes, bool firstBlock,
                                          std::optional<std::uint64_t>* differsAt, FailureDetail* detail,
                                          bool* readable) {
    const std::uint64_t size = bytes.Size();
    std::string why;
    const std::unique_ptr<ByteReader> reader = bytes.Open(&why);
    if (!reader) return Fail(kResultUnexpected, why, FailureKind::FileFault);
    std::vector<std::uint8_t> expected(transferSize_);
    std::uint64_t offset = 0;
    bool fileFault = false;
    *differsAt = std::nullopt;
    UploadEnd end = UploadEnd::Enough;
    const DfuResult r = UploadPartition(
        [&](std::span<const std::uint8_t> block) {
            // The device's last block may run past the file's end. For a 5000-byte file and
            // 2048-byte blocks, the third block starts at 4096 and only 904 bytes of it are
            // compared.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
            // The callback can only ask for the upload to stop, so a file fault is kept in
            // fileFault and `why` and turned into a failure once UploadPartition has put the
            // device back in order.
            if (!reader->Read(std::span(expected.data(), n), &why)) {
                fileFault = true;
                return false;
            }
            const auto [read, wanted] = std::mismatch(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n),
                                                      expected.begin());
            Advance(ReadCost(n));
            // When all n bytes match, `read` is one past the last byte compared, and neither
            // iterator may be dereferenced. With firstBlock the start of the block is reported,
            // otherwise the byte itself: a difference at byte 4321 with 2048-byte blocks gives
            // 4096 or 4096 + 225 = 4321.
            if (read != block.begin() + static_cast<std::ptrdiff_t>(n)) {
                const auto at = static_cast<std::uint64_t>(read - block.begin());
                *differsAt = offset + (firstBlock ? 0 : at);
                detail->expected = *wanted;
                detail->read = *read;
                return false;
            }
            // Counts matched bytes only, as a mismatch returns before this. The checks after the
            // upload rely on that: a stall at offset 0 is a refusal, and an offset below the
            // file's size without a difference means the device's data ended early.
            offset += n;
            return offset < size;
        },
        &end);
    if (r != kResultOk) return r;
    if (fileFault) return Fail(kResultUnexpected, why, FailureKind::FileFault);
    // A stall before any data is a refusal; one after data ends it.
    *readable = !(end == UploadEnd::Stalled && offset == 0);
    // A refusal is not a failure here, because the callers treat it differently: PartitionWrite
    // downloads anyway or reports the bytes as unverified, while PartitionCompare fails. Both word
    // it from unreadable_.
    if (!*readable) {
        GiveUpReading("the device refused to read the partition (it stalled UPLOAD)", UnverifiedCause::ReadRefused);
        return kResultOk;
    }
    // The device said its data ends before the file does.
    if (!*differsAt && offset < size) *differsAt = offset;
    // The detail's address has 32 bits, so a larger offset is left out of it; *differsAt still
    // carries it whole.
    if (*differsAt && *differsAt <= 0xFFFFFFFFu) detail->address = static_cast<std::uint32_t>(**differsAt);
    return kResultOk;
}

// Sends the file in blocks of transferSize_, then the zero-length DNLOAD that tells the device the
// data is complete. Every check on the file comes before that last request, since after it the
// device may manifest what it was given.
DfuResult OperationPass::DownloadPartition(const ByteSource& bytes) {
    const std::uint64_t size = bytes.Size();
    std::string why;
    const std::unique_ptr<ByteReader> reader = bytes.Open(&why);
    if (!reader) return Fail(kResultUnexpected, why, FailureKind::FileFault);
    std::vector<std::uint8_t> block(transferSize_);
    std::uint32_t crc = kDfuCrcInitial;
    std::uint16_t number = 0;
    for (std::uint64_t offset = 0; offset < size; ++number) {
        // A 5000-byte file with 2048-byte transfers goes out as blocks 0, 1 and 2 of 2048, 2048
        // and 904 bytes.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(transferSize_, size - offset));
        const std::span<std::uint8_t> data(block.data(), n);
        // The device is taken out of the unfinished download first. The result of that is dropped,
        // because the file fault is the reason worth reporting.
        if (!reader->Read(data, &why)) {
            (void)ToIdle();
            return Fail(kResultUnexpected, why + "; the download was not finished, nor manifested", FailureKind::FileFault);
        }
        // Each call continues from the CRC of the blocks before, so after the loop it covers the
        // whole file in order. It is compared only if the source has a CRC of its own to give.
        crc = DfuCrc(data, crc);
        if (DfuResult r = Download(number, data); r != kResultOk) return r;
        offset += n;
        Update([&](OperationContext&, PassSummary& summary) { summary.bytesWritten += n; });
        Advance(WriteCost(n));
    }
    // The file is read as it goes: what went out must be what was checked.
    if (const std::optional<std::uint32_t> planned = bytes.Crc(); planned && *planned != crc) {
        (void)ToIdle();
        return Fail(kResultUnexpected,
                    "the file changed while it was downloaded (its bytes are not those checked before the run); "
                    "the device was not asked to take them",
                    FailureKind::FileFault);
    }
    if (DfuResult r = EndHere(); r != kResultOk) return r;
    // `number` already stands one past the last data block, 3 in a download of blocks 0 to 2, and
    // the closing request carries it.
    Update([&](OperationContext& r, PassSummary&) {
        r.Request = kRequestDownload;
        r.CurrentNBlock = number;
        r.CurrentLength = 0;
    });
    if (Stopping()) return kStopped;
    const UsbStatus s = device_->ControlOut({kToInterface, kDfuDnload, number, interface_}, {}, kControlTimeoutMs);
    // Cleared before the status is looked at: whether or not the request succeeded, the device can
    // no longer be assumed to wait for another block.
    inDnloadIdle_ = false;
    if (s != UsbStatus::Ok)
        return Fail(kResultUnexpected, "the zero-length DNLOAD that ends the download: " + std::string(UsbStatusText(s)),
                    FailureKindOf(s));
    return kResultOk;
}

// Polls GETSTATUS until the device says how manifestation ended: dfuIDLE, where it can still be
// read back, or dfuMANIFEST-WAIT-RESET, where ResetToStart takes over. The polling is needed for
// progress too, as a DFU device leaves dfuMANIFEST-SYNC in answer to GETSTATUS.
DfuResult OperationPass::Manifest(UnitWatch& watch) {
    // Start time and backoff live outside the loop, so WaitWhileBusy is given the whole phase and
    // not just one poll.
    const std::uint64_t startMs = op_.backend_->NowMs();
    PollBackoff backoff;
    // Not dfuMANIFEST, so that a time-out on the very first poll is reported as a failure. Silence
    // counts as manifesting only after the device itself has reported dfuMANIFEST.
    std::uint8_t last = kStateManifestSync;
    for (;;) {
        Step(kRequestGetStatus);
        if (Stopping()) return kStopped;
        DfuStatus status{};
        std::size_t received = 0;
        const UsbStatus s = AskStatus(&status, &received);
        // Not every device answers while it manifests: one that is not
        // tolerant and falls silent in dfuMANIFEST waits for its reset as
        // one that says dfuMANIFEST-WAIT-RESET does.
        if (s == UsbStatus::Timeout && last == kStateManifest && (attributes_ & kAttrManifestationTolerant) == 0) {
            Note("the device does not answer while it manifests: a USB reset, as for dfuMANIFEST-WAIT-RESET");
            return ResetToStart(watch, "after manifestation");
        }
        if (s == UsbStatus::Gone)
            return Fail(kResultUnexpected,
                        "the device left the bus during manifestation, before it said whether it took the image "
                        "(the whole file was downloaded; whether it is in use is not known)",
                        FailureKind::Gone);
        if (s != UsbStatus::Ok)
            return Fail(kResultUnexpected, std::string("GETSTATUS during manifestation: ") + UsbStatusText(s),
                        FailureKindOf(s));
        // The status fields mean something only when all six bytes arrived, so this comes before
        // any look at bStatus or bState.
        if (received < sizeof status)
            return Fail(kResultUnexpected, "GETSTATUS answered " + std::to_string(received) + " bytes, expected 6");
        if (status.bStatus != kStatusOk || status.bState == kStateError)
            return Refused(status, "the device did not take the image: ");
        last = status.bState;
        switch (status.bState) {
        case kStateDfuIdle:
            Update([](OperationContext&, PassSummary& summary) { summary.manifestation = Manifestation::Stayed; });
            return kResultOk;
        case kStateManifestWaitReset:
            return ResetToStart(watch, "after manifestation");
        case kStateManifestSync:
        case kStateManifest:
        case kStateDnBusy:     // as some devices report manifestation
        case kStateDnloadSync:
            if (DfuResult r = WaitWhileBusy(status, startMs, backoff, " manifesting"); r != kResultOk) return r;
            break;
        default: {
            const char* name = StateName(status.bState);
            return Fail(kResultBadStateMachine, std::string("during manifestation the device is in state ") +
                                                    (name ? name : std::to_string(status.bState)));
        }
        }
    }
}

// Gets the unit off the bus and then has its start confirmed. A device with bitWillDetach is first
// given time to leave by itself; if it stays, or lacks the bit, the port is reset, or the user is
// asked to re-plug where the system cannot do that.
DfuResult OperationPass::ResetToStart(UnitWatch& watch, const char* after) {
    const bool byItself = (attributes_ & kAttrWillDetach) != 0;
    Update([&](OperationContext&, PassSummary& summary) {
        summary.manifestation = byItself ? Manifestation::LeftBus : Manifestation::AfterReset;
    });
    // Starting from TimedOut sends a device that does not detach by itself straight to the reset
    // below, with no wait.
    UnitWatch::Outcome seen =
        byItself ? watch.AwaitDeparture(DepartureBoundMs(), op_.stop_) : UnitWatch::Outcome::TimedOut;
    if (seen == UnitWatch::Outcome::Stopped) return kStopped;
    if (seen != UnitWatch::Outcome::Seen) {
        if (!op_.backend_->CanResetPort()) {
            // A person can do what the system cannot.
            Note("this system cannot reset the USB port (WinUSB): re-plug the unit");
            // This waits for a person at the cable, hence returnTimeoutMs (20000 by default) and
            // not the bound used for a device's own departure.
            seen = watch.AwaitDeparture(options_.returnTimeoutMs, op_.stop_);
            if (seen == UnitWatch::Outcome::Stopped) return kStopped;
            if (seen != UnitWatch::Outcome::Seen)
                return Fail(kResultBadStateMachine,
                            std::string("the device waits for a USB reset ") + after +
                                ", which this system cannot send (WinUSB): re-plug it to start its firmware");
        } else {
            Step(kRequestDetach);
            if (Stopping()) return kStopped;
            const UsbStatus reset = device_->Reset();
            // Gone is accepted because the device may drop off as the reset takes effect. Whether
            // it really left is for the watch to say.
            if (reset != UsbStatus::Ok && reset != UsbStatus::Gone)
                return Fail(kResultUnexpected, std::string("the USB reset ") + after + ": " + UsbStatusText(reset),
                            FailureKindOf(reset));
            // Unlike device_->Reset() above, this empties the pointer, so nothing after it may use
            // device_.
            device_.reset();  // it leaves: the handle reaches nothing any more
            seen = watch.AwaitDeparture(DepartureBoundMs(), op_.stop_);
            if (seen == UnitWatch::Outcome::Stopped) return kStopped;
            if (seen != UnitWatch::Outcome::Seen)
                return Fail(kResultBadStateMachine, std::string("still in DFU mode after a USB reset ") + after);
        }
    }
    return ConfirmStart(watch, "the firmware did not start: ");
}

// Compares first if allowed, downloads and manifests on a difference or a refused read, then reads
// back if the device is still in DFU mode. Bytes that could not be read back do not fail the pass;
// the summary says why.
DfuResult OperationPass::PartitionWrite() {
    const ByteSource& bytes = *plan_.partition->bytes;
    const std::uint64_t size = bytes.Size();
    const bool check = canRead_ && options_.skipUnchanged;
    const bool tolerant = (attributes_ & kAttrManifestationTolerant) != 0;
    // For 2048 bytes with both reads this is 2048 + 102400 + 2048 = 106496. A device that is not
    // tolerant has left DFU mode by then, so its read-back is not counted.
    total_ = (check ? ReadCost(size) : 0) + WriteCost(size) + (tolerant && options_.verify ? ReadCost(size) : 0);

    if (check) {
        std::optional<std::uint64_t> differs;
        FailureDetail detail;
        bool readable = true;
        if (DfuResult r = ComparePartition(bytes, true, &differs, &detail, &readable); r != kResultOk) return r;
        // Where the difference lies does not matter here, as the whole file is downloaded again. A
        // refused read falls through to the download as well.
        if (readable && !differs) {
            Note("the partition holds the file already: nothing downloaded");
            Update([&](OperationContext&, PassSummary& summary) { summary.bytesSkipped = size; });
            return kResultOk;  // in dfuIDLE, as UploadPartition leaves it
        }
        // The comparison stops at the first difference, so it may have advanced far less than
        // planned. Counting it as complete keeps the rest of total_ for the download: a
        // 100000-byte file that differs in its first 2048 bytes goes on from 100000.
        done_ = ReadCost(size);
        Advance(0);
    }
    // Watched from before the download ends, for a device that leaves DFU
    // mode to manifest.
    UnitWatch watch(*op_.backend_, op_.link_, {});
    if (DfuResult r = DownloadPartition(bytes); r != kResultOk) return r;
    if (DfuResult r = Manifest(watch); r != kResultOk) return r;
    // Taken after Manifest, which records there how the device ended the phase.
    const PassSummary summary = op_.Summary();
    if (summary.manifestation != Manifestation::Stayed) {
        Update([&](OperationContext&, PassSummary& s) {
            s.unverified = options_.verify ? kLeavesToManifest : "verification is off";
            s.unverifiedCause = options_.verify ? UnverifiedCause::LeftDfuMode : UnverifiedCause::VerificationOff;
        });
        return kResultOk;
    }
    // Manifested and still here: read it back.
    std::string why;
    UnverifiedCause cause = UnverifiedCause::None;
    if (!options_.verify) {
        why = "verification is off";
        cause = UnverifiedCause::VerificationOff;
    } else if (!canRead_) {
        why = unreadable_;
        cause = unreadableCause_;
    } else {
        std::optional<std::uint64_t> differs;
        FailureDetail detail;
        bool readable = true;
        if (DfuResult r = ComparePartition(bytes, false, &differs, &detail, &readable); r != kResultOk) return r;
        if (!readable) {
            why = unreadable_;
            cause = unreadableCause_;
        } else if (differs) {
            // Built before the call, because detail is moved into Fail and must not be read in the
            // same argument list.
            const std::string sentence = Difference("read back, ", *differs, detail, size);
            return Fail(kResultDfuError, sentence, FailureKind::Mismatch, std::move(detail));
        } else {
            Update([&](OperationContext&, PassSummary& s) { s.bytesVerified = size; });
        }
    }
    // An empty `why` means the read-back matched, so the summary's unverified reason is left
    // alone.
    if (!why.empty())
        Update([&](OperationContext&, PassSummary& s) {
            s.unverified = why;
            s.unverifiedCause = cause;
        });
    return kResultOk;
}

// Fails with Mismatch on a difference and gives the exact byte. A device that refuses only once
// asked ends with the same failure as one already known to be unreadable.
DfuResult OperationPass::PartitionCompare() {
    const ByteSource& bytes = *plan_.partition->bytes;
    total_ = ReadCost(bytes.Size());
    if (!canRead_) return Fail(kResultUnsupported, "the device cannot be read: " + unreadable_, FailureKind::Unsupported);
    std::optional<std::uint64_t> differs;
    FailureDetail detail;
    bool readable = true;
    if (DfuResult r = ComparePartition(bytes, false, &differs, &detail, &readable); r != kResultOk) return r;
    if (!readable) return Fail(kResultUnsupported, "the device cannot be read: " + unreadable_, FailureKind::Unsupported);
    if (!differs) return kResultOk;
    const std::string sentence = Difference("", *differs, detail, bytes.Size());
    return Fail(kResultDfuError, sentence, FailureKind::Mismatch, std::move(detail));
}

// Saves what the device uploads. The partition's size is not known beforehand, so no total_ is set
// and the end is taken from how the upload stops.
DfuResult OperationPass::PartitionRead() {
    ByteSink& into = *plan_.partition->into;
    if (!canRead_) return Fail(kResultUnsupported, "the device cannot be read: " + unreadable_, FailureKind::Unsupported);
    std::uint64_t read = 0;
    std::string why;
    bool sinkFault = false;
    UploadEnd end = UploadEnd::Enough;
    const DfuResult r = UploadPartition(
        [&](std::span<const std::uint8_t> block) {
            // Cuts the last block at the limit. With 4096-byte blocks, 1048575 of them make
            // 4294963200 bytes, and 4095 of the next are written.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kMaxPartitionRead - read));
            if (!into.Write(block.first(n), &why)) {
                sinkFault = true;
                return false;
            }
            read += n;
            Update([&](OperationContext&, PassSummary& s) { s.bytesRead = read; });
            return read < kMaxPartitionRead;
        },
        &end);
    if (r != kResultOk) return r;
    // Must come before the switch: a sink fault also ends the upload with Enough, which there
    // means that the limit was reached.
    if (sinkFault) return Fail(kResultUnexpected, "cannot save the partition: " + why);
    // Only a stall before any data is a refusal. A first block that is empty but not stalled ends
    // the pass well, with nothing saved.
    if (end == UploadEnd::Stalled && read == 0)
        return Fail(kResultUnsupported, "the device refused to read the partition (it stalled UPLOAD)",
                    FailureKind::Unsupported);
    std::string told;
    switch (end) {
    case UploadEnd::Short: told = "the device ended it with a short block"; break;
    case UploadEnd::Stalled:
        told = "the device stalled the next read: where such a device's data ends, but it did not say so with a "
               "short block";
        break;
    case UploadEnd::Enough: told = "stopped at 4 GiB: the device did not say where its data ends"; break;
    }
    Update([&](OperationContext&, PassSummary& s) { s.readEnd = told; });
    return kResultOk;
}

DfuResult OperationPass::PartitionStart() {
    // Created before the device is told anything, so that its departure cannot be missed.
    UnitWatch watch(*op_.backend_, op_.link_, {});
    if (DfuResult r = EndHere(); r != kResultOk) return r;
    return ResetToStart(watch, "to start its firmware");
}

}  // namespace dfulib
