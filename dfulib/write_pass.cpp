// The write pass: every block is written, except in sectors that cannot be
// erased, where a block already equal to the image is left out; then, once
// everything is written, every block written is read back and compared with
// the image. Sectors of an erasable kind are not read before writing: the
// erase pass before this one either erased them (a read then tells nothing
// a device with a lagging read path would not lie about) or found them
// unchanged, and those sectors were taken out of the plan.
#include <algorithm>
#include <vector>

#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

// One DNLOAD's worth of a run: runs are cut into blocks of the size the
// passes send, from their start, as WriteStretch and the reads cut a stretch
// that starts at one of them (BlockWalk), so a block is read and written whole.
struct Block {
    std::uint32_t address = 0;
    std::size_t offset = 0;  // into the run's data
    std::size_t length = 0;
    bool readable = false;   // every sector under it may be read
    bool erased = true;      // every sector under it is of an erasable kind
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
        for (const PlanSector& s : sectors) {
            if (s.address >= end || b.address >= std::uint64_t{s.address} + s.size) continue;
            if ((s.flags & kSectorReadable) == 0) b.readable = false;
            if ((s.flags & kSectorErasable) == 0) b.erased = false;
        }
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
    const auto preRead = [&](const Block& b) { return readFirst && b.readable && !b.erased; };
    std::vector<std::vector<Block>> runBlocks;
    for (const ImageElement& run : plan_.writeRuns) {
        runBlocks.push_back(CutIntoBlocks(run, transferSize_, plan_.sectors));
        for (const Block& b : runBlocks.back())
            total_ += WriteCost(b.length) + (preRead(b) ? ReadCost(b.length) : 0) +
                      (b.readable && verify ? ReadCost(b.length) : 0);
    }
    if (plan_.excludedBytes > 0)
        Update([&](OperationContext&, PassSummary& summary) { summary.bytesSkipped += plan_.excludedBytes; });

    std::uint64_t unconfirmed = 0;      // written and not read back
    std::uint64_t unreadableBytes = 0;  // written into sectors the map marks unreadable
    std::vector<std::uint8_t> buffer;
    const auto bytesOf = [](const std::vector<Block>& blocks, std::size_t first, std::size_t last) {
        return blocks[last].offset + blocks[last].length - blocks[first].offset;
    };
    for (std::size_t r = 0; r < plan_.writeRuns.size(); ++r) {
        const std::vector<std::uint8_t>& data = plan_.writeRuns[r].data;
        std::vector<Block>& blocks = runBlocks[r];

        const DfuResult result = ForEachStretch(blocks, preRead, [&](std::size_t first, std::size_t last) {
            const std::size_t bytes = bytesOf(blocks, first, last);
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

        const DfuResult written = ForEachStretch(blocks, [](const Block& b) { return b.write; },
                                                 [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i <= last; ++i) {
                if (!blocks[i].readable) unreadableBytes += blocks[i].length;
                if (!verify || !blocks[i].readable) unconfirmed += blocks[i].length;
            }
            return WriteStretch(blocks[first].address,
                                std::span(data).subspan(blocks[first].offset, bytesOf(blocks, first, last)));
        });
        if (written != kResultOk) return written;
    }

    // Read back only once everything is written, so what is compared is
    // what the pass leaves behind, after the last write into each sector.
    for (std::size_t r = 0; verify && r < plan_.writeRuns.size(); ++r) {
        const std::vector<std::uint8_t>& data = plan_.writeRuns[r].data;
        const std::vector<Block>& blocks = runBlocks[r];
        const DfuResult verified = ForEachStretch(blocks, [](const Block& b) { return b.write && b.readable; },
                                                  [&](std::size_t first, std::size_t last) {
            const std::size_t bytes = bytesOf(blocks, first, last);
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
                FailureDetail detail = FailureDetail::At(at);
                detail.expected = *wrote;
                detail.read = *read;
                return Fail(kResultDfuError,
                            Printf("verification failed at 0x%08X: expected 0x%02X, read 0x%02X", at,
                                   static_cast<unsigned>(*wrote), static_cast<unsigned>(*read)),
                            FailureKind::Mismatch, std::move(detail));
            }
            Update([&](OperationContext&, PassSummary& summary) { summary.bytesVerified += bytes; });
            return kResultOk;
        });
        if (verified != kResultOk) return verified;
    }

    if (unconfirmed > 0) {
        std::string why;
        UnverifiedCause cause = UnverifiedCause::UnreadableSectors;
        if (!options_.verify) {
            why = "verification is off";
            cause = UnverifiedCause::VerificationOff;
        } else if (!unreadable_.empty()) {
            why = unreadable_;  // told when reading was given up
            cause = unreadableCause_;
        } else {
            why = Printf("%llu bytes lie in sectors the memory map marks unreadable",
                         static_cast<unsigned long long>(unreadableBytes));
        }
        if (options_.verify && unreadable_.empty()) Note("not verified: " + why);
        Update([&](OperationContext&, PassSummary& summary) {
            summary.unverified = why;
            summary.unverifiedCause = cause;
        });
    }
    return kResultOk;
}

}  // namespace dfulib
