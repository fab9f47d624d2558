#include "dfulib/sim/sim_partitions.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "dfulib/ascii_text.h"
#include "dfulib/sim/sim_device.h"

namespace dfulib::sim {
namespace {

// Unique across the processes that run tests at once: a random start,
// then a count.
std::string TemporaryName() {
    static const std::uint32_t seed = std::random_device{}();
    static std::atomic<std::uint32_t> count{0};
    return "kvx-sim-" + ascii::Hex(seed, 8) + "-" + std::to_string(++count) + ".partitions";
}

}  // namespace

std::unique_ptr<PartitionStore> PartitionStore::Create(const std::vector<SimPartition>& partitions,
                                                       std::uint8_t fill, std::string* why) {
    std::unique_ptr<PartitionStore> store(new PartitionStore());
    std::uint64_t total = 0;
    for (const SimPartition& p : partitions) {
        Partition part;
        part.capacity = p.capacity;
        part.background = fill;
        part.chunks.resize(static_cast<std::size_t>((p.capacity + kChunk - 1) / kChunk));
        store->partitions_.push_back(std::move(part));
        total += p.capacity;
    }
    if (total <= kMemoryLimit) return store;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (!error) {
        store->path_ = folder / TemporaryName();
        store->file_.open(store->path_, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    }
    if (error || !store->file_.is_open()) {
        if (why) *why = "cannot make a temporary file for " + std::to_string(total >> 20) + " MiB of partitions";
        store->path_.clear();
        return nullptr;
    }
    return store;
}

PartitionStore::~PartitionStore() {
    if (path_.empty()) return;
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

bool PartitionStore::Put(Chunk& chunk, std::uint64_t at, std::span<const std::uint8_t> bytes) {
    if (path_.empty()) {
        if (chunk.bytes.size() < at + bytes.size()) chunk.bytes.resize(static_cast<std::size_t>(at + bytes.size()));
        std::copy(bytes.begin(), bytes.end(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }
    if (chunk.fileAt < 0) {
        chunk.fileAt = fileSize_;
        fileSize_ += static_cast<std::int64_t>(kChunk);
    }
    file_.seekp(chunk.fileAt + static_cast<std::int64_t>(at));
    file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file_);
}

bool PartitionStore::Get(Chunk& chunk, std::uint64_t at, std::span<std::uint8_t> out) {
    if (path_.empty()) {
        std::copy_n(chunk.bytes.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
        return true;
    }
    file_.seekg(chunk.fileAt + static_cast<std::int64_t>(at));
    file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file_);
}

template <typename Piece>
bool PartitionStore::Walk(Partition& p, std::uint64_t offset, std::size_t size, Piece piece) {
    if (offset > p.capacity || size > p.capacity - offset) return false;
    for (std::size_t done = 0; done < size;) {
        const std::uint64_t at = (offset + done) % kChunk;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kChunk - at));
        if (!piece(p.chunks[static_cast<std::size_t>((offset + done) / kChunk)], at, done, n)) return false;
        done += n;
    }
    return true;
}

bool PartitionStore::Read(std::size_t partition, std::uint64_t offset, std::span<std::uint8_t> out) {
    Partition& p = partitions_[partition];
    return Walk(p, offset, out.size(), [&](Chunk& chunk, std::uint64_t at, std::size_t done, std::size_t n) {
        const std::size_t held =
            at < chunk.filled ? static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.filled - at)) : 0;
        if (held > 0 && !Get(chunk, at, out.subspan(done, held))) return false;
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done + held), n - held, p.background);
        return true;
    });
}

bool PartitionStore::Write(std::size_t partition, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    Partition& p = partitions_[partition];
    const bool written = Walk(p, offset, bytes.size(), [&](Chunk& chunk, std::uint64_t at, std::size_t done, std::size_t n) {
        // A gap before the new bytes is background made real.
        if (at > chunk.filled &&
            !Put(chunk, chunk.filled, std::vector<std::uint8_t>(static_cast<std::size_t>(at - chunk.filled), p.background)))
            return false;
        if (!Put(chunk, at, bytes.subspan(done, n))) return false;
        chunk.filled = static_cast<std::uint32_t>(std::max<std::uint64_t>(chunk.filled, at + n));
        return true;
    });
    if (written) p.length = std::max<std::uint64_t>(p.length, offset + bytes.size());
    return written;
}

void PartitionStore::Erase(std::size_t partition) {
    Partition& p = partitions_[partition];
    for (Chunk& chunk : p.chunks) {
        chunk.filled = 0;
        std::vector<std::uint8_t>().swap(chunk.bytes);
    }
    p.background = 0xFF;
    p.length = 0;
}

}  // namespace dfulib::sim
