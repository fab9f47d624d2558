// The bytes a fuzzer hands a scripted device, read front to back:
//
//   u8    the backend's control-transfer limit (kLimits, by index)
//   u16   length of the image the host writes (1 + value % kMaxImage)
//   blob  the device descriptor          (a blob: u16 length, then the bytes;
//   blob  the configuration descriptor    fewer where the script ends)
//   u8    how many string descriptors follow (at most kMaxStrings), each
//         a u8 index and a blob
//   then one answer byte per request, in the order the host makes them:
//   descriptor reads, CLAIM, SET_INTERFACE and every DFU request. The low two
//   bits choose the answer (Answer), the upper bits which USB failure for
//   UsbFailure; Short and Custom take what they send from the script.
//
// A script that has run out answers 0 from then on: Sound, a device that
// does what is asked. So a short script is a sound device with a few faults
// early in the run, and the fuzzer reaches deep into a pass cheaply.
// Little-endian throughout. The corpus generator writes this format with
// ScriptWriter; the scripted device reads it with ScriptReader.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dfulib::fuzz {

inline constexpr std::array<std::size_t, 6> kLimits = {4096, 256, 65535, 0, 512, 16384};
inline constexpr std::size_t kMaxImage = 12000;
inline constexpr std::size_t kMaxStrings = 16;

enum class Answer : std::uint8_t {
    Sound = 0,       // what a sound device answers (a descriptor read: the header's bytes)
    UsbFailure = 1,  // the transfer fails: stall, gone, time-out, ... (the byte's upper bits)
    Short = 2,       // an IN transfer or descriptor read sends fewer bytes (a u8 count from the script)
    Custom = 3,      // an IN transfer sends bytes from the script, a descriptor read a blob;
                     // an OUT transfer is taken and ignored
};

inline constexpr std::uint8_t AnswerByte(Answer answer, std::uint8_t parameter = 0) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(answer) | (parameter << 2));
}

class ScriptReader {
public:
    explicit ScriptReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t U8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint16_t U16() {
        const std::uint8_t low = U8();
        return static_cast<std::uint16_t>(low | (U8() << 8));
    }
    // Copies up to out.size() bytes; the count copied.
    std::size_t Take(std::span<std::uint8_t> out) {
        const std::size_t n = std::min(out.size(), bytes_.size() - at_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        return n;
    }
    std::vector<std::uint8_t> Blob() {
        std::vector<std::uint8_t> blob(U16());
        blob.resize(Take(blob));
        return blob;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

class ScriptWriter {
public:
    ScriptWriter& U8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    ScriptWriter& U16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    ScriptWriter& Bytes(std::span<const std::uint8_t> b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    ScriptWriter& Blob(std::span<const std::uint8_t> blob) {
        U16(static_cast<std::uint16_t>(blob.size()));
        return Bytes(blob);
    }

    std::vector<std::uint8_t> bytes;
};

}  // namespace dfulib::fuzz
