// The write pass: each run is read first and only the blocks that differ
// from the image are written; then every block written is read back and
// compared with the image.
#include <algorithm>
#include <vector>

#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

// One DNLOAD's worth of a run: runs are cut into blocks of the transfer size
// from their start, as the device numbers them from the address pointer.
struct Block {
    std::uint32_t address = 0;
    std::size_t offset = 0;  // into the run's data
    std::size_t length = 0;
    bool readable = false;   // every sector under it may be read
    bool write = true;       // false once read back equal to the image
};

std::vector<Block> CutIntoBlocks(const ImageElement& run, std::size_t transferSize,
                                 const std::vector<PlanSector>& sectors) {
    std::vector<Block> blocks;
    for (std::size_t offset = 0; offset < run.data.size(); offset += transferSize) {
        Block b;
        b.address = run.address + static_cast<std::uint32_t>(offset);
        b.offset = offset;
        b.length = std::min(transferSize, run.data.size() - offset);
        const std::uint64_t end = std::uint64_t{b.address} + b.length;
        b.readable = true;
        for (const PlanSector& s : sectors)
            if (s.address < end && b.address < std::uint64_t{s.address} + s.size && (s.flags & kSectorReadable) == 0)
                b.readable = false;
        blocks.push_back(b);
    }
    return blocks;
}

// Calls `work(first, last)` for each stretch of consecutive blocks that
// `member` accepts; a failure ends the walk.
template <typename Member, typename Work>
DfuResult ForEachStretch(const std::vector<Block>& blocks, Member member, Work work) {
    for (std::size_t i = 0; i < blocks.size();) {
        if (!member(blocks[i])) {
            ++i;
            continue;
        }
        std::size_t last = i;
        while (last + 1 < blocks.size() && member(blocks[last + 1])) ++last;
        if (DfuResult r = work(i, last); r != kResultOk) return r;
        i = last + 1;
    }
    return kResultOk;
}

}  // namespace

DfuResult OperationPass::Write() {
    const bool readFirst = canRead_ && options_.skipUnchanged;
    const bool verify = canRead_ && options_.verify;
    std::vector<std::vector<Block>> runBlocks;
    for (const ImageElement& run : plan_.writeRuns) {
        runBlocks.push_back(CutIntoBlocks(run, transferSize_, plan_.sectors));
        for (const Block& b : runBlocks.back())
            total_ += WriteCost(b.length) + (b.readable && readFirst ? ReadCost(b.length) : 0) +
                      (b.readable && verify ? ReadCost(b.length) : 0);
    }

    std::uint64_t unconfirmed = 0;      // written and not read back
    std::uint64_t unreadableBytes = 0;  // written into sectors the map marks unreadable
    std::vector<std::uint8_t> buffer;
    for (std::size_t r = 0; r < plan_.writeRuns.size(); ++r) {
        const std::vector<std::uint8_t>& data = plan_.writeRuns[r].data;
        std::vector<Block>& blocks = runBlocks[r];
        const auto bytesOf = [&](std::size_t first, std::size_t last) {
            return blocks[last].offset + blocks[last].length - blocks[first].offset;
        };

        if (readFirst) {
            const DfuResult result = ForEachStretch(blocks, [](const Block& b) { return b.readable; },
                                                    [&](std::size_t first, std::size_t last) {
                const std::size_t bytes = bytesOf(first, last);
                if (!canRead_) {
                    Advance(ReadCost(bytes));
                    return kResultOk;
                }
                buffer.resize(bytes);
                bool complete = false;
                if (DfuResult e = Read(blocks[first].address, buffer, &complete); e != kResultOk || !complete) return e;
                for (std::size_t i = first; i <= last; ++i) {
                    Block& b = blocks[i];
                    const auto now = buffer.begin() + static_cast<std::ptrdiff_t>(b.offset - blocks[first].offset);
                    if (!std::equal(now, now + static_cast<std::ptrdiff_t>(b.length),
                                    data.begin() + static_cast<std::ptrdiff_t>(b.offset)))
                        continue;
                    b.write = false;
                    Update([&](OperationContext&, PassSummary& summary) { summary.bytesSkipped += b.length; });
                    Advance(WriteCost(b.length) + (verify ? ReadCost(b.length) : 0));
                }
                return kResultOk;
            });
            if (result != kResultOk) return result;
        }

        const DfuResult written = ForEachStretch(blocks, [](const Block& b) { return b.write; },
                                                 [&](std::size_t first, std::size_t last) {
            const std::size_t bytes = bytesOf(first, last);
            for (std::size_t i = first; i <= last; ++i) {
                if (!blocks[i].readable) unreadableBytes += blocks[i].length;
                if (!verify || !blocks[i].readable) unconfirmed += blocks[i].length;
            }
            return WriteStretch(blocks[first].address,
                                std::span(data).subspan(blocks[first].offset, bytes));
        });
        if (written != kResultOk) return written;

        if (!verify) continue;
        const DfuResult verified = ForEachStretch(blocks, [](const Block& b) { return b.write && b.readable; },
                                                  [&](std::size_t first, std::size_t last) {
            const std::size_t bytes = bytesOf(first, last);
            if (!canRead_) {
                Advance(ReadCost(bytes));
                unconfirmed += bytes;
                return kResultOk;
            }
            buffer.resize(bytes);
            bool complete = false;
            if (DfuResult e = Read(blocks[first].address, buffer, &complete); e != kResultOk) return e;
            if (!complete) {
                unconfirmed += bytes;
                return kResultOk;
            }
            const auto expected = data.begin() + static_cast<std::ptrdiff_t>(blocks[first].offset);
            const auto [read, wrote] = std::mismatch(buffer.begin(), buffer.end(), expected);
            if (read != buffer.end()) {
                const auto at = blocks[first].address + static_cast<std::uint32_t>(read - buffer.begin());
                return Fail(kResultDfuError,
                            Printf("verification failed at 0x%08X: expected 0x%02X, read 0x%02X", at,
                                   static_cast<unsigned>(*wrote), static_cast<unsigned>(*read)),
                            FailureKind::Mismatch);
            }
            Update([&](OperationContext&, PassSummary& summary) { summary.bytesVerified += bytes; });
            return kResultOk;
        });
        if (verified != kResultOk) return verified;
    }

    if (unconfirmed > 0) {
        std::string why;
        if (!options_.verify)
            why = "verification is off";
        else if (!unreadable_.empty())
            why = unreadable_;  // told when reading was given up
        else
            why = Printf("%llu bytes lie in sectors the memory map marks unreadable",
                         static_cast<unsigned long long>(unreadableBytes));
        if (options_.verify && unreadable_.empty()) Note("not verified: " + why);
        Update([&](OperationContext&, PassSummary& summary) { summary.unverified = why; });
    }
    return kResultOk;
}

}  // namespace dfulib
