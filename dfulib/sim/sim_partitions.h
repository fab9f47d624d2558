// The bytes of a plain device's partitions. A partition is kept in chunks
// that exist only once written: the rest reads as the partition's
// background (SimConfig::fill at power-up, 0xFF once erased), so an erase
// costs nothing and a device holds only what was written. The chunks live in
// memory while the device's partitions total at most 64 MiB, else in one
// temporary file the store owns (in std::filesystem::temp_directory_path(),
// removed with the store), so a benchmark can write 256 MiB to a simulated
// device without the process holding them. Standard streams only: it builds
// for Windows too.
//
// Not thread-safe: the device's lock guards it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dfulib::sim {

struct SimPartition;

class PartitionStore {
public:
    // Partitions totalling more than this live in a file.
    static constexpr std::uint64_t kMemoryLimit = 64u << 20;

    // Null, with the reason, when the file cannot be made.
    static std::unique_ptr<PartitionStore> Create(const std::vector<SimPartition>& partitions, std::uint8_t fill,
                                                  std::string* why);
    ~PartitionStore();
    PartitionStore(const PartitionStore&) = delete;
    PartitionStore& operator=(const PartitionStore&) = delete;

    std::size_t Count() const { return partitions_.size(); }
    std::uint64_t Capacity(std::size_t partition) const { return partitions_[partition].capacity; }
    // The written length: bytes of the download (or loads) since it was
    // emptied, up to the farthest one.
    std::uint64_t Length(std::size_t partition) const { return partitions_[partition].length; }

    // False past the capacity or when the file fails.
    bool Read(std::size_t partition, std::uint64_t offset, std::span<std::uint8_t> out);
    // Extends the written length; false (nothing written) past the capacity
    // or when the file fails.
    bool Write(std::size_t partition, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Every byte 0xFF, the written length 0.
    void Erase(std::size_t partition);
    // The written length 0, the bytes as they are.
    void Empty(std::size_t partition) { partitions_[partition].length = 0; }

private:
    static constexpr std::uint64_t kChunk = 64u << 10;

    struct Chunk {
        std::uint32_t filled = 0;          // bytes from its start that hold data; the rest is background
        std::int64_t fileAt = -1;          // file-backed: where it lives, kept across erases for reuse
        std::vector<std::uint8_t> bytes;   // in memory: `filled` bytes
    };
    struct Partition {
        std::uint64_t capacity = 0;
        std::uint64_t length = 0;
        std::uint8_t background = 0;
        std::vector<Chunk> chunks;
    };

    PartitionStore() = default;
    // Calls piece(chunk, offset in it, bytes done before, bytes in it) for
    // each chunk [offset, offset + size) touches; false past the capacity or
    // when a piece fails.
    template <typename Piece>
    static bool Walk(Partition& p, std::uint64_t offset, std::size_t size, Piece piece);
    bool Put(Chunk& chunk, std::uint64_t at, std::span<const std::uint8_t> bytes);
    bool Get(Chunk& chunk, std::uint64_t at, std::span<std::uint8_t> out);

    std::vector<Partition> partitions_;
    std::filesystem::path path_;  // empty: in memory
    std::fstream file_;
    std::int64_t fileSize_ = 0;
};

}  // namespace dfulib::sim
