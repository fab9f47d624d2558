// A plain DFU 1.1 device in DFU mode: a partition per alternate setting,
// filled in the order blocks arrive, read from its start, and the
// manifestation SimPlain::manifest says (sim_device.h).
#include <algorithm>

#include "dfulib/sim/sim_device.h"
#include "dfulib/sim/sim_partitions.h"

namespace dfulib::sim {

// An explicit setting wins over the attributes. Auto is turned into Tolerant or WaitReset here, so
// callers never get Auto back and can compare the result directly.
SimManifest SimDevice::Manifest() const {
    if (config_.plain.manifest != SimManifest::Auto) return config_.plain.manifest;
    return (config_.attributes & kAttrManifestationTolerant) != 0 ? SimManifest::Tolerant : SimManifest::WaitReset;
}

// The first block of a transfer must be number 0 when numbers are checked. The cast lets the count
// wrap, so block 65535 is followed by block 0. With the check off any number passes, and a refused
// one leaves the expected number as it was.
bool SimDevice::NextBlock(std::uint16_t block, bool first) {
    if (first) nextBlock_ = 0;
    if (config_.plain.checkBlockNumbers && block != nextBlock_) return false;
    nextBlock_ = static_cast<std::uint16_t>(block + 1);
    return true;
}

// An empty result lets the request go on; a value is the answer to give instead.
std::optional<UsbStatus> SimDevice::PlainRefuses(const ControlSetup& setup, bool in) {
    const bool working =
        state_ == kStateDnBusy || state_ == kStateManifest || (state_ == kStateDnloadSync && workStarted_);
    // Until its poll time-out has run out the device does not listen.
    if (working && clock_->NowUs() < busyUntilUs_) return Stall();
    // The busy time is over, so a block's dfuDNBUSY turns back into dfuDNLOAD-SYNC. While
    // manifesting the state stays, because PlainStatus counts those polls itself.
    if (state_ == kStateDnBusy && !manifesting_) state_ = kStateDnloadSync;
    // Waiting for the reset, it still says where it is and does nothing else.
    if (state_ == kStateManifestWaitReset && !(in && (setup.bRequest == kDfuGetStatus || setup.bRequest == kDfuGetState)))
        return UsbStatus::Stall;
    return std::nullopt;
}

// Only takes the block in: the write happens in PlainStartWork, at the first status request after
// it. So a block that does not fit, or a partition that cannot be written, is still answered Ok
// here.
UsbStatus SimDevice::PlainDownload(std::uint16_t block, std::span<const std::uint8_t> data, bool* vanish) {
    if (state_ != kStateDfuIdle && state_ != kStateDnloadIdle) return Stall();
    if ((config_.attributes & kAttrCanDnload) == 0 || data.size() > config_.transferSize) return Stall();
    const bool first = state_ == kStateDfuIdle;
    if (data.empty() && first) return Stall();
    if (!NextBlock(block, first)) return Stall();
    // An empty block ends a download that has begun, and its number is checked like the others:
    // after blocks 0, 1 and 2 it has to be number 3.
    if (data.empty()) {
        state_ = kStateManifestSync;
        manifesting_ = true;
        manifestPolls_ = 0;
        return UsbStatus::Ok;
    }
    ++stats_.dataBlocks;
    // The count already includes this block, so 1 means the first data block counted and 0 turns
    // the fault off.
    if (faults_.disconnectAtBlock != 0 && stats_.dataBlocks == faults_.disconnectAtBlock) {
        *vanish = true;
        return UsbStatus::Gone;
    }
    if (first) offset_ = 0;
    workErases_ = first;
    // The place follows the bytes received, not the block number: after blocks of 64 and 10 bytes
    // the next one goes to 74. It is kept apart because offset_ moves past this block at once.
    workOffset_ = offset_;
    offset_ += data.size();
    // Copied, since the bytes are needed at a later request, after the caller's span may have
    // gone.
    workData_.assign(data.begin(), data.end());
    workStarted_ = false;
    state_ = kStateDnloadSync;
    return UsbStatus::Ok;
}

// Two results leave here: the returned status is a refusal shown at once, while workResult_ is
// held back until the work's time has run out.
std::uint8_t SimDevice::PlainStartWork() {
    const SimPartition& p = config_.partitions[alternate_];
    const SimTiming& t = config_.timing;
    workStarted_ = true;
    workResult_ = kStatusOk;
    workMs_ = t.programMsPerBlock;
    // Refused before any work: the status says so at once.
    if (!p.writable) return kStatusErrWrite;
    // Comparing with the room left avoids a sum that could overflow, and the first test keeps the
    // subtraction from wrapping. With capacity 1000 and offset 900, a block of 200 exceeds the 100
    // left and is refused.
    if (workOffset_ > p.capacity || workData_.size() > p.capacity - workOffset_) return kStatusErrAddress;
    if (workErases_ && config_.plain.eraseAtFirstBlock) {
        partitions_->Erase(alternate_);
        ++stats_.erases;
        // The product is taken in 64 bits: 500 us per KiB over 1 MiB gives 500 * 1024 / 1000 = 512
        // ms on top of the base. Whole KiB only are counted, so a partition below 1 KiB costs just
        // the base.
        workMs_ += t.eraseBaseMs + static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       std::uint64_t{t.eraseUsPerKib} * (p.capacity / 1024) / 1000, 0xFFFFFF));
    } else if (workErases_) {
        // The old bytes stay, but the written length starts again, so an upload that ends there
        // covers only the new download.
        partitions_->Empty(alternate_);
    }
    // A block with this fault is not written, yet it takes its full time before the error shows.
    // An erase due at the first block has already been done.
    if (faults_.errorAtBlock != 0 && stats_.dataBlocks == faults_.errorAtBlock)
        workResult_ = faults_.errorStatus;
    else if (!partitions_->Write(alternate_, workOffset_, workData_))
        workResult_ = kStatusErrWrite;
    // DFU reports the poll time-out in three bytes, so the sum of erase and program time is capped
    // once more.
    workMs_ = std::min<std::uint32_t>(workMs_, 0xFFFFFF);
    return kStatusOk;
}

// Each status request moves the state machine, and the answer shows the state after the move. For
// a block that takes 20 ms, the first request starts the work and answers busy with 20; one made
// 20 ms later answers dfuDNLOAD-IDLE.
UsbStatus SimDevice::PlainStatus(std::span<std::uint8_t> answer, std::size_t* received) {
    const std::uint64_t now = clock_->NowUs();
    const SimPlain& plain = config_.plain;
    std::uint32_t pollMs = 0;
    // `ms` asked; the device does not listen for `listensAfterMs`.
    const auto busy = [&](std::uint32_t ms, std::uint8_t shown, std::uint32_t listensAfterMs) {
        pollMs = ms;
        state_ = shown;
        // The shorter time counts. Asked 100 ms with 20 ms of work, the device listens again after
        // 20; asked 5 ms, it listens after 5 and answers busy again until the work is done.
        busyUntilUs_ = now + std::uint64_t{std::min(ms, listensAfterMs)} * 1000;
        stats_.pollTimeoutMs += ms;
    };
    // Zephyr's reading: dfuDNBUSY a number of times, then done.
    const auto busyThenIdle = [&] {
        // With manifestBusyPolls at 2, two polls answer dfuDNBUSY and the third dfuIDLE; with 0
        // the first poll is already idle.
        if (manifestPolls_ < plain.manifestBusyPolls) {
            ++manifestPolls_;
            busy(plain.manifestMs, kStateDnBusy, plain.manifestMs);
        } else {
            state_ = kStateDfuIdle;
            manifesting_ = false;
        }
    };
    switch (state_) {
    case kStateDnloadSync:
    case kStateDnBusy:
        // A block's work and a BusyThenIdle manifestation share dfuDNBUSY; without this flag a
        // manifestation poll would be judged by the last block's timing.
        if (manifesting_) {
            busyThenIdle();
            break;
        }
        if (!workStarted_) {
            const std::uint8_t refused = PlainStartWork();
            if (refused != kStatusOk) {
                state_ = kStateError;
                status_ = refused;
                break;
            }
            workEndsUs_ = now + std::uint64_t{workMs_} * 1000;
        } else if (!faults_.stayBusy && now >= workEndsUs_) {
            status_ = workResult_;
            state_ = workResult_ == kStatusOk ? kStateDnloadIdle : kStateError;
            break;
        }
        // Reached when work has just begun and when a poll came before its end. The second case
        // asks for the whole time again, not for what remains.
        busy(config_.timing.reportedPollMs.value_or(workMs_), plain.syncWhileBusy ? kStateDnloadSync : kStateDnBusy,
             workMs_);
        break;
    case kStateManifestSync:
        ++stats_.manifestations;
        switch (Manifest()) {
        case SimManifest::Auto:  // resolved by Manifest()
        case SimManifest::Tolerant:
        case SimManifest::WaitReset:
        case SimManifest::Silent:
            busy(plain.manifestMs, kStateManifest, plain.manifestMs);
            break;
        case SimManifest::BusyThenIdle:
            busyThenIdle();
            break;
        case SimManifest::Error:
            state_ = kStateError;
            status_ = plain.manifestStatus;
            manifesting_ = false;
            break;
        case SimManifest::Vanish:
            departing_ = true;
            return UsbStatus::Gone;
        }
        break;
    case kStateManifest:
        // The state stays dfuMANIFEST, which is what PlainReset looks for before it starts the
        // firmware.
        if (Manifest() == SimManifest::Silent) return UsbStatus::Timeout;  // until its reset
        if (Manifest() == SimManifest::Tolerant) {
            state_ = kStateDfuIdle;
            manifesting_ = false;
        } else {
            state_ = kStateManifestWaitReset;
            departing_ = (config_.attributes & kAttrWillDetach) != 0;
        }
        break;
    default:
        break;
    }
    PutStatus(answer, received, status_, pollMs, state_);
    return UsbStatus::Ok;
}

UsbStatus SimDevice::PlainUpload(std::uint16_t block, std::span<std::uint8_t> data, std::size_t* received) {
    if ((config_.attributes & kAttrCanUpload) == 0) return Stall();
    // Not in dfuDNLOAD-IDLE: a read-back comes after manifestation.
    if (state_ != kStateDfuIdle && state_ != kStateUploadIdle) return Stall();
    if (data.size() > config_.transferSize) return Stall();
    const SimPartition& p = config_.partitions[alternate_];
    if (!p.readable || faults_.readProtected) return Stall();
    const bool first = state_ == kStateDfuIdle;
    if (!NextBlock(block, first)) return Stall();
    if (first) offset_ = 0;
    // The written length is what Write() and Empty() left, so a partition with nothing written
    // ends at 0 unless its whole capacity is read.
    const std::uint64_t end = p.uploadEnd == PartitionEnd::Capacity ? p.capacity : partitions_->Length(alternate_);
    const std::uint64_t left = end > offset_ ? end - offset_ : 0;
    // The last answer was full and nothing is left.
    if (left == 0 && !first && config_.plain.fullBlockEnd == FullBlockEnd::Stall) return Stall();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), left));
    if (!partitions_->Read(alternate_, offset_, data.first(n))) return Stall();
    offset_ += n;
    *received = n;
    stats_.uploadBytes += n;
    // A short answer ends the upload: 100 bytes read in blocks of 64 come as 64, then 36 and
    // dfuIDLE. With 128 bytes both answers are full, and a third request gets a stall or an empty
    // answer, as fullBlockEnd says.
    state_ = n < data.size() ? kStateDfuIdle : kStateUploadIdle;
    return UsbStatus::Ok;
}

// Only a Silent device starts its firmware from dfuMANIFEST; one with another setting, reset
// before a poll has moved it on, goes through Restart().
void SimDevice::PlainReset() {
    // DFU 1.1: a reset in dfuIDLE, or the one it waits for, starts the
    // firmware; anywhere else it only starts the state machine again.
    if (state_ == kStateDfuIdle || state_ == kStateManifestWaitReset ||
        (state_ == kStateManifest && Manifest() == SimManifest::Silent))
        StartFirmware();
    else
        Restart();
}

}  // namespace dfulib::sim
