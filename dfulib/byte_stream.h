// The bytes a partition pass streams: a partition of a plain DFU device may
// hold hundreds of megabytes, so a pass reads its file as it downloads and
// writes what it uploads as it arrives, and never holds more than a block.
//
// A ByteSource is opened once per reading (the check before a write, the
// download, the read-back each read it anew from its first byte), on the
// pass's thread; every reader reads exactly what it is asked or fails with
// the sentence, so a file that shrank or changed under a run is a failure,
// never a shorter image. A source may know the CRC of its bytes (the one of
// a DFU suffix, crc32.h) as they were when the run was planned: a pass that
// has read them all compares, and refuses to have the device take bytes
// that are not those the run checked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dfulib {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Exactly `out.size()` bytes, the next ones; false with the sentence.
    virtual bool Read(std::span<std::uint8_t> out, std::string* why) = 0;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t Size() const = 0;
    // The DfuCrc of all Size() bytes as planned; nothing when unknown.
    virtual std::optional<std::uint32_t> Crc() const = 0;
    // A reader from the first byte; null with the sentence.
    virtual std::unique_ptr<ByteReader> Open(std::string* why) const = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Appends `bytes`; false with the sentence (the disk is full).
    virtual bool Write(std::span<const std::uint8_t> bytes, std::string* why) = 0;
};

// The first `size` bytes of the file at `path` (UTF-8), whose DfuCrc was
// `crc` when it was checked.
std::shared_ptr<const ByteSource> FileBytes(std::string path, std::uint64_t size, std::optional<std::uint32_t> crc);

// Bytes held in memory (tests, small images).
std::shared_ptr<const ByteSource> MemoryBytes(std::vector<std::uint8_t> bytes);

// Collects what is written, in memory.
class MemorySink final : public ByteSink {
public:
    bool Write(std::span<const std::uint8_t> bytes, std::string*) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace dfulib
