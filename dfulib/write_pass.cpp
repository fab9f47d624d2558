// The write pass: every block is written, except in sectors that cannot be
// erased, where a block already equal to the image is left out, and in
// sectors the erase pass found blank, where a block that already holds the
// image (ImagePlan::held) is left out; then, once everything is written,
// every block written is read back and compared with the image, and so is
// every block left out as held in a blank sector that received a write:
// a loader may disturb a page it was not asked to write (one that erases a
// page at its first write, one that programs by read-modify-write), and the
// erase pass's read before those writes would be the only evidence for the
// held bytes. A blank sector nothing is written into keeps that one read.
// Sectors of
// an erasable kind are not read before writing: the erase pass before this
// one erased them (a read then tells nothing a device with a lagging read
// path would not lie about), found them unchanged (those sectors were taken
// out of the plan), or read them whole and found them blank.
//
// A blank sector was not erased in this run, and some flash (with ECC)
// takes one write per word between erases, even of the erased value: a word
// once programmed with 0xFF reads blank and refuses the next write. When
// the device refuses a write into a blank sector, the pass clears the
// error, erases that sector, writes all of its data again and goes on; a
// refused write anywhere else fails the pass, as does a second refusal in a
// sector erased this way.
#include <algorithm>
#include <vector>

#include "dfulib/operation_pass.h"
#include "dfulib/pass_cost.h"
#include "dfulib/reason_format.h"

namespace dfulib {
namespace {

// One DNLOAD's worth of a run. Runs are cut into blocks of the size the
// passes send, from their start and afresh from each edge of a blank
// sector, so that a block lies whole in one blank sector or in none; a
// stretch of them ends at a short block (ForEachStretch), so WriteStretch
// and the reads, which cut a stretch from its start (BlockWalk), cut it into
// these very blocks, and a block is read and written whole.
struct Block {
    std::uint32_t address = 0;
    std::size_t offset = 0;  // into the run's data
    std::size_t length = 0;
    bool readable = false;   // every sector under it may be read
    bool erased = true;      // every sector under it is of an erasable kind
    const PlanSector* blank = nullptr;  // the blank sector it lies in
    bool write = true;       // false once known to hold the image already
    bool written = false;    // the device took it
    bool recheck = false;    // held, in a blank sector that gets a write: read back all the same
};

bool Blank(const ImagePlan& plan, const PlanSector& s) {
    return std::binary_search(plan.blankSectors.begin(), plan.blankSectors.end(), s.address);
}

// Whether [address, address + length) lies whole in one of `held`
// (ascending, disjoint).
bool Held(const std::vector<PlanRange>& held, std::uint32_t address, std::size_t length) {
    auto after = std::upper_bound(held.begin(), held.end(), address,
                                  [](std::uint32_t a, const PlanRange& r) { return a < r.address; });
    if (after == held.begin()) return false;
    const PlanRange& r = *std::prev(after);
    return std::uint64_t{address} + length <= std::uint64_t{r.address} + r.size;
}

std::vector<Block> CutIntoBlocks(const ImageElement& run, std::size_t transferSize, const ImagePlan& plan) {
    std::vector<Block> blocks;
    for (std::size_t offset = 0; offset < run.data.size();) {
        Block b;
        b.address = run.address + static_cast<std::uint32_t>(offset);
        b.offset = offset;
        std::uint64_t end = std::uint64_t{b.address} + std::min(transferSize, run.data.size() - offset);
        for (const PlanSector& s : plan.sectors) {
            if (!Blank(plan, s)) continue;
            const std::uint64_t sectorEnd = std::uint64_t{s.address} + s.size;
            if (s.address > b.address && s.address < end) end = s.address;
            if (s.address <= b.address && b.address < sectorEnd) {
                b.blank = &s;
                end = std::min(end, sectorEnd);
            }
        }
        b.length = static_cast<std::size_t>(end - b.address);
        b.readable = true;
        for (const PlanSector& s : plan.sectors) {
            if (s.address >= end || b.address >= std::uint64_t{s.address} + s.size) continue;
            if ((s.flags & kSectorReadable) == 0) b.readable = false;
            if ((s.flags & kSectorErasable) == 0) b.erased = false;
        }
        if (b.blank) b.write = !Held(plan.held, b.address, b.length);
        blocks.push_back(b);
        offset += b.length;
    }
    return blocks;
}

// The stretch of consecutive blocks from `first` on that `member` accepts,
// ending at a block shorter than `full`: its last block.
template <typename Member>
std::size_t StretchEnd(const std::vector<Block>& blocks, std::size_t first, std::size_t full, Member member) {
    std::size_t last = first;
    while (last + 1 < blocks.size() && blocks[last].length == full && member(blocks[last + 1])) ++last;
    return last;
}

// Calls `work(first, last)` for each stretch of consecutive blocks that
// `member` accepts (StretchEnd); a failure ends the walk.
template <typename Member, typename Work>
DfuResult ForEachStretch(const std::vector<Block>& blocks, std::size_t full, Member member, Work work) {
    for (std::size_t i = 0; i < blocks.size();) {
        if (!member(blocks[i])) {
            ++i;
            continue;
        }
        const std::size_t last = StretchEnd(blocks, i, full, member);
        if (DfuResult r = work(i, last); r != kResultOk) return r;
        i = last + 1;
    }
    return kResultOk;
}

}  // namespace

DfuResult OperationPass::Write() {
    const bool readFirst = canRead_ && options_.skipUnchanged;
    const bool verify = canRead_ && options_.verify;
    const std::size_t full = transferSize_;  // a stretch goes on after a block of this length only
    const auto preRead = [&](const Block& b) { return readFirst && b.readable && !b.erased; };
    const auto readBackCost = [&](const Block& b) { return b.readable && verify ? ReadCost(b.length) : 0; };
    std::vector<std::vector<Block>> runBlocks;
    std::vector<const PlanSector*> touched;  // blank sectors that get a write, in any run
    for (const ImageElement& run : plan_.writeRuns) {
        runBlocks.push_back(CutIntoBlocks(run, transferSize_, plan_));
        for (const Block& b : runBlocks.back()) {
            total_ += WriteCost(b.length) + (preRead(b) ? ReadCost(b.length) : 0) + readBackCost(b);
            if (b.blank && b.write && (touched.empty() || touched.back() != b.blank)) touched.push_back(b.blank);
        }
    }
    if (plan_.excludedBytes > 0)
        Update([&](OperationContext&, PassSummary& summary) { summary.bytesSkipped += plan_.excludedBytes; });
    for (std::vector<Block>& blocks : runBlocks)
        for (Block& b : blocks) {
            if (b.write) continue;  // the blank sector's read found it holding the image
            b.recheck = std::find(touched.begin(), touched.end(), b.blank) != touched.end();
            Update([&](OperationContext&, PassSummary& summary) { summary.bytesSkipped += b.length; });
            Advance(WriteCost(b.length) + (b.recheck ? 0 : readBackCost(b)));
        }

    std::vector<std::uint8_t> buffer;
    const auto bytesOf = [](const std::vector<Block>& blocks, std::size_t first, std::size_t last) {
        return blocks[last].offset + blocks[last].length - blocks[first].offset;
    };
    const auto pending = [](const Block& b) { return b.write && !b.written; };
    const auto writeStretch = [&](std::size_t r, std::size_t first, std::size_t last, std::uint32_t* refusedAt) {
        std::vector<Block>& blocks = runBlocks[r];
        const std::span<const std::uint8_t> data(plan_.writeRuns[r].data);
        return WriteStretch(blocks[first].address, data.subspan(blocks[first].offset, bytesOf(blocks, first, last)),
                            refusedAt);
    };
    // A blank sector that refused a write: erased, then all of its data
    // written again, the blocks left out as held included.
    const auto rewrite = [&](const PlanSector& sector) -> DfuResult {
        const char* label = StatusLabel(refusal_.bStatus);
        Note(Printf("the device refused a write into sector 0x%08X (%s), which this run had found blank and not "
                    "erased: erasing it and writing it again",
                    sector.address, label ? label : "an unknown status"));
        if (DfuResult r = ToIdle(); r != kResultOk) return r;
        total_ += EraseCost(sector.size);
        if (DfuResult r = Command(kCommandErase, sector.address); r != kResultOk) return r;
        Update([](OperationContext&, PassSummary& summary) { ++summary.sectorsRewritten; });
        Advance(EraseCost(sector.size));
        for (std::size_t r = 0; r < runBlocks.size(); ++r) {
            std::vector<Block>& blocks = runBlocks[r];
            const auto inSector = [&](const Block& b) { return b.blank == &sector; };
            for (Block& b : blocks) {
                if (!inSector(b)) continue;
                // Written again below: what the memory ends holding counts once.
                if (b.written) {
                    total_ += WriteCost(b.length);
                    Update([&](OperationContext&, PassSummary& summary) { summary.bytesWritten -= b.length; });
                }
                if (!b.write) {
                    total_ += WriteCost(b.length) + (b.recheck ? 0 : readBackCost(b));
                    Update([&](OperationContext&, PassSummary& summary) { summary.bytesSkipped -= b.length; });
                }
                b.write = true;
                b.written = false;
                b.recheck = false;
            }
            const auto writeAgain = [&](std::size_t first, std::size_t last) {
                if (DfuResult e = writeStretch(r, first, last, nullptr); e != kResultOk) return e;
                for (std::size_t i = first; i <= last; ++i) blocks[i].written = true;
                return kResultOk;
            };
            if (DfuResult e = ForEachStretch(blocks, full, inSector, writeAgain); e != kResultOk) return e;
        }
        return kResultOk;
    };

    for (std::size_t r = 0; r < plan_.writeRuns.size(); ++r) {
        const std::vector<std::uint8_t>& data = plan_.writeRuns[r].data;
        std::vector<Block>& blocks = runBlocks[r];

        const DfuResult result = ForEachStretch(blocks, full, preRead, [&](std::size_t first, std::size_t last) {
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

        for (std::size_t i = 0; i < blocks.size();) {
            if (!pending(blocks[i])) {
                ++i;
                continue;
            }
            const std::size_t last = StretchEnd(blocks, i, full, pending);
            std::uint32_t refusedAt = 0;
            const DfuResult written = writeStretch(r, i, last, &refusedAt);
            if (written != kResultOk && written != kRefusedWrite) return written;
            std::size_t next = last + 1;
            if (written == kRefusedWrite) {
                next = i;
                while (next < last && blocks[next].address != refusedAt) ++next;
            }
            for (std::size_t k = i; k < next; ++k) blocks[k].written = true;
            if (written == kRefusedWrite) {
                if (blocks[next].blank == nullptr) return Refused(refusal_, "the device reports ");
                if (DfuResult e = rewrite(*blocks[next].blank); e != kResultOk) return e;
            }
            i = next;
        }
    }

    std::uint64_t unconfirmed = 0;      // written and not read back
    std::uint64_t unreadableBytes = 0;  // written into sectors the map marks unreadable
    for (const std::vector<Block>& blocks : runBlocks)
        for (const Block& b : blocks) {
            if (!b.write) continue;
            if (!b.readable) unreadableBytes += b.length;
            if (!verify || !b.readable) unconfirmed += b.length;
        }
    // Read back only once everything is written, so what is compared is
    // what the pass leaves behind, after the last write into each sector.
    for (std::size_t r = 0; verify && r < plan_.writeRuns.size(); ++r) {
        const std::vector<std::uint8_t>& data = plan_.writeRuns[r].data;
        const std::vector<Block>& blocks = runBlocks[r];
        const auto readBack = [](const Block& b) { return (b.write || b.recheck) && b.readable; };
        const DfuResult verified = ForEachStretch(blocks, full, readBack, [&](std::size_t first, std::size_t last) {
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
            std::uint64_t written = 0;  // of these bytes; the held ones stay counted as unchanged
            for (std::size_t i = first; i <= last; ++i)
                if (blocks[i].write) written += blocks[i].length;
            Update([&](OperationContext&, PassSummary& summary) { summary.bytesVerified += written; });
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
