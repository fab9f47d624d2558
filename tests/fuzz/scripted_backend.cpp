/*
 * Plays a DFU device from a script of bytes. The backend takes a transfer limit and an image
 * length from the first three bytes and gives the rest to one ScriptedDevice, which reads its
 * descriptors and then spends at least one byte on each request to choose between a sound, failed,
 * short or custom answer. Handles check control transfers against the limit and forward requests
 * to that device, so reopening goes on with the same script position, DFU state and stored blocks.
 * A mutex in the device guards this state; the virtual clock moves only through WaitPoll.
 */
#include "scripted_backend.h"

#include <algorithm>
#include <cstdlib>

#include "dfulib/device_path.h"
#include "dfulib/records.h"

namespace dfulib::fuzz {

class ScriptedDevice {
public:
    // Reads in the order the script is laid out: device descriptor, configuration, a count, then
    // index and text pairs. A repeated index replaces the earlier string.
    explicit ScriptedDevice(std::span<const std::uint8_t> script) : script_(script) {
        deviceDescriptor_ = script_.Blob();
        configDescriptor_ = script_.Blob();
        const std::size_t strings = std::min<std::size_t>(script_.U8(), kMaxStrings);
        for (std::size_t i = 0; i < strings; ++i) {
            const std::uint8_t index = script_.U8();
            strings_[index] = script_.Blob();
        }
    }

    UsbStatus Descriptor(const std::vector<std::uint8_t>* sound, std::vector<std::uint8_t>* raw) {
        std::lock_guard lock(mutex_);
        const std::uint8_t b = script_.U8();
        switch (AnswerOf(b)) {
        case Answer::Sound:
            // A null sound means the device has no such string, which it answers with a stall.
            if (!sound) return UsbStatus::Stall;
            *raw = *sound;
            return UsbStatus::Ok;
        case Answer::UsbFailure: return FailureOf(b);
        case Answer::Short:
            *raw = sound ? *sound : std::vector<std::uint8_t>{};
            // The script byte can shorten the descriptor but not lengthen it: of 18 bytes, 5
            // leaves 5 and 200 leaves all 18.
            raw->resize(std::min<std::size_t>(raw->size(), script_.U8()));
            return UsbStatus::Ok;
        case Answer::Custom: *raw = script_.Blob(); return UsbStatus::Ok;
        }
        return UsbStatus::Failed;
    }
    UsbStatus DeviceDescriptor(std::vector<std::uint8_t>* raw) { return Descriptor(&deviceDescriptor_, raw); }
    UsbStatus ConfigDescriptor(std::vector<std::uint8_t>* raw) { return Descriptor(&configDescriptor_, raw); }
    UsbStatus StringDescriptor(std::uint8_t index, std::vector<std::uint8_t>* raw) {
        // The lookup needs no lock because the map is not changed after construction. Descriptor
        // takes the mutex itself, and locking it here too would deadlock, as std::mutex is not
        // recursive.
        const auto it = strings_.find(index);
        return Descriptor(it == strings_.end() ? nullptr : &it->second, raw);
    }

    // CLAIM and SET_INTERFACE: any answer but Sound fails them.
    UsbStatus Plain() {
        std::lock_guard lock(mutex_);
        const std::uint8_t b = script_.U8();
        return AnswerOf(b) == Answer::Sound ? UsbStatus::Ok : FailureOf(b | 1);
    }

    UsbStatus In(const ControlSetup& setup, std::span<std::uint8_t> data, std::size_t* received) {
        std::lock_guard lock(mutex_);
        *received = 0;
        const std::uint8_t b = script_.U8();
        switch (AnswerOf(b)) {
        case Answer::Sound: return SoundIn(setup, data, received);
        case Answer::UsbFailure: return FailureOf(b);
        // The remainder keeps the count below the buffer's size: a byte of 200 with a 64-byte
        // buffer delivers 8. An empty buffer is tested first, since the remainder by zero is
        // undefined.
        case Answer::Short:
            *received = data.empty() ? 0 : script_.U8() % data.size();
            script_.Take(data.first(*received));
            return UsbStatus::Ok;
        case Answer::Custom:
            std::fill(data.begin(), data.end(), std::uint8_t{0xFF});
            script_.Take(data);
            *received = data.size();
            return UsbStatus::Ok;
        }
        return UsbStatus::Failed;
    }

    UsbStatus Out(const ControlSetup& setup, std::span<const std::uint8_t> data) {
        std::lock_guard lock(mutex_);
        const std::uint8_t b = script_.U8();
        switch (AnswerOf(b)) {
        case Answer::Sound: return SoundOut(setup, data);
        case Answer::UsbFailure: return FailureOf(b);
        case Answer::Short: return UsbStatus::Failed;  // an OUT transfer the device cut short
        // Reports success without calling SoundOut, so state_ and memory_ stay as they were and
        // the host may believe in a write that was not kept.
        case Answer::Custom: return UsbStatus::Ok;
        }
        return UsbStatus::Failed;
    }

private:
    static Answer AnswerOf(std::uint8_t b) { return static_cast<Answer>(b & 3); }
    // The low two bits are spent on the kind of answer, so the failure comes from the rest: 0x1C
    // gives 7, and 7 % 6 picks UsbStatus::Gone.
    static UsbStatus FailureOf(std::uint8_t b) {
        static constexpr UsbStatus kFailures[] = {UsbStatus::Stall, UsbStatus::Gone, UsbStatus::Timeout,
                                                  UsbStatus::Failed, UsbStatus::Busy, UsbStatus::NoPermission};
        return kFailures[(b >> 2) % std::size(kFailures)];
    }

    // Needs block >= 2. Block 2 sets the size for the blocks after it, so a shorter last block
    // still lands right: with the pointer at 0x08000000 and 2048 bytes in block 2, block 5 is at
    // 0x08001800 whatever its own length.
    std::uint32_t BlockAddress(std::uint16_t block, std::size_t length) {
        if (block == 2) blockSize_ = static_cast<std::uint32_t>(length);
        return pointer_ + static_cast<std::uint32_t>(block - 2) * blockSize_;
    }

    UsbStatus SoundIn(const ControlSetup& setup, std::span<std::uint8_t> data, std::size_t* received) {
        switch (setup.bRequest) {
        case kDfuGetStatus: {
            // A DNLOAD leaves the device in the sync state, where SoundOut stalls the next one;
            // asking for the status moves it on.
            if (state_ == kStateDnloadSync) state_ = kStateDnloadIdle;
            const std::uint8_t raw[6] = {kStatusOk, 0, 0, 0, state_, 0};
            *received = std::min(data.size(), sizeof raw);
            std::copy_n(raw, *received, data.begin());
            return UsbStatus::Ok;
        }
        case kDfuUpload: {
            if (setup.wValue < 2 || (state_ != kStateDfuIdle && state_ != kStateUploadIdle)) return UsbStatus::Stall;
            const std::uint32_t address = BlockAddress(setup.wValue, data.size());
            // Data comes back only for a block of the same address and length as the one written;
            // reading in other block sizes gives 0xFF.
            const auto it = memory_.find(address);
            if (it != memory_.end() && it->second.size() == data.size())
                std::copy(it->second.begin(), it->second.end(), data.begin());
            else
                std::fill(data.begin(), data.end(), std::uint8_t{0xFF});
            *received = data.size();
            state_ = kStateUploadIdle;
            return UsbStatus::Ok;
        }
        default: return UsbStatus::Stall;
        }
    }

    UsbStatus SoundOut(const ControlSetup& setup, std::span<const std::uint8_t> data) {
        switch (setup.bRequest) {
        case kDfuDnload:
            if (state_ != kStateDfuIdle && state_ != kStateDnloadIdle) return UsbStatus::Stall;
            // Block 0 with 0x21 and four little-endian bytes sets the pointer: 21 00 40 00 08
            // gives 0x08004000. The top byte is shifted as unsigned because a value of 0x80 or
            // more would not fit an int.
            if (setup.wValue == 0 && data.size() == 5 && data[0] == 0x21) {
                pointer_ = static_cast<std::uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)) |
                           (static_cast<std::uint32_t>(data[4]) << 24);
                blockSize_ = 0;
            } else if (setup.wValue >= 2) {
                memory_[BlockAddress(setup.wValue, data.size())].assign(data.begin(), data.end());
            }
            state_ = kStateDnloadSync;
            return UsbStatus::Ok;
        case kDfuAbort:
        case kDfuClrStatus:
            state_ = kStateDfuIdle;
            return UsbStatus::Ok;
        default: return UsbStatus::Stall;
        }
    }

    std::mutex mutex_;
    ScriptReader script_;
    std::vector<std::uint8_t> deviceDescriptor_;
    std::vector<std::uint8_t> configDescriptor_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings_;
    std::uint8_t state_ = kStateDfuIdle;
    std::uint32_t pointer_ = 0;
    std::uint32_t blockSize_ = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> memory_;  // blocks written, by address
};

namespace {

class ScriptedHandle final : public UsbDevice {
public:
    ScriptedHandle(std::shared_ptr<ScriptedDevice> device, std::size_t limit)
        : device_(std::move(device)), limit_(limit) {}

    UsbStatus ControlIn(const ControlSetup& setup, std::span<std::uint8_t> data, std::size_t* received,
                        std::uint32_t) override {
        if (data.size() > limit_) std::abort();  // the host sent what the backend said it cannot carry
        return device_->In(setup, data, received);
    }
    UsbStatus ControlOut(const ControlSetup& setup, std::span<const std::uint8_t> data, std::uint32_t) override {
        if (data.size() > limit_) std::abort();
        return device_->Out(setup, data);
    }
    UsbStatus ReadDeviceDescriptor(std::vector<std::uint8_t>* raw) override { return device_->DeviceDescriptor(raw); }
    UsbStatus ReadConfigDescriptor(std::vector<std::uint8_t>* raw) override { return device_->ConfigDescriptor(raw); }
    UsbStatus ReadStringDescriptor(std::uint8_t index, std::vector<std::uint8_t>* raw) override {
        return device_->StringDescriptor(index, raw);
    }
    UsbStatus ClaimInterface(std::uint8_t) override { return device_->Plain(); }
    UsbStatus SetAltSetting(std::uint8_t, std::uint8_t) override { return device_->Plain(); }
    UsbStatus Reset() override { return device_->Plain(); }

private:
    std::shared_ptr<ScriptedDevice> device_;
    const std::size_t limit_;
};

}  // namespace

ScriptedBackend::ScriptedBackend(std::span<const std::uint8_t> script) {
    ScriptReader head(script);
    limit_ = kLimits[head.U8() % kLimits.size()];
    // Gives 1 to kMaxImage, so the image is never empty; the script stores the length minus one.
    imageLength_ = 1 + head.U16() % kMaxImage;
    // Skips the three bytes read above. The minimum matters for a shorter script, where an offset
    // past the end is undefined for subspan.
    device_ = std::make_shared<ScriptedDevice>(script.subspan(std::min<std::size_t>(script.size(), 3)));
    path_ = MakeInterfacePath(0x1209, 0x2F00, 1, std::vector<std::uint8_t>{1}, kDfuInterfaceGuid);
}

ScriptedBackend::~ScriptedBackend() = default;

UsbStatus ScriptedBackend::Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) {
    if (!SameInterfacePath(interfacePath, path_)) return UsbStatus::Gone;
    *device = std::make_unique<ScriptedHandle>(device_, limit_);
    return UsbStatus::Ok;
}

std::vector<PresentInterface> ScriptedBackend::ListInterfaces() { return {{path_, InterfaceKind::Dfu}}; }

bool ScriptedBackend::WaitPoll(std::uint32_t ms, StopSignal& stop) {
    // The clock moves even when the wait is broken off by a stop, which is reported as false.
    clockMs_ += ms;
    return !stop.Raised();
}

std::uint64_t ScriptedBackend::NowMs() const { return clockMs_.load(); }

}  // namespace dfulib::fuzz
