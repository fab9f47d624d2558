// What a caller may ask of a pass beyond its record, and what it is told
// back: the front ends that report more than the window's record holds (the
// command line's per-device report) use these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dfulib/image.h"

namespace dfulib {

// Why written bytes were not read back, for a front end that words it in
// its own language.
enum class UnverifiedCause : std::uint8_t {
    None,
    VerificationOff,    // the caller asked for no read-back
    NoUpload,           // the device cannot upload (bitCanUpload clear)
    ReadRefused,        // the device stalled a read
    ShortRead,          // the device answered a read with fewer bytes
    UnreadableSectors,  // the memory map marks the sectors unreadable
};

struct PassOptions {
    // Read each sector before erasing it and each block before writing it,
    // and leave alone what already holds the image.
    bool skipUnchanged = true;
    // Read back every block the write pass wrote and fail on a difference.
    bool verify = true;
};

struct PassSummary {
    // Erase pass.
    std::uint32_t sectorsErased = 0;
    std::uint32_t sectorsSkipped = 0;       // already held what erase-then-write leaves
    std::uint32_t sectorsNotErasable = 0;   // written without an erase
    // Addresses of the sectors found holding what erase-then-write leaves:
    // the write pass that follows leaves them alone
    // (DFUFILES_ExcludeSectors), neither writing nor reading them again.
    std::vector<std::uint32_t> unchangedSectors;
    // Sectors found blank: every byte the image goes to holds the erased
    // value 0xFF or already the image's byte, every other byte 0xFF. They
    // are not erased; the write pass that follows writes into them only
    // what they do not hold yet (MarkBlankSectors takes these).
    std::uint32_t sectorsBlank = 0;
    std::vector<std::uint32_t> blankSectors;
    // The stretches of those sectors that already hold what erase-then-write
    // leaves there, in whole blocks as the pass read them, ascending.
    std::vector<PlanRange> blankHeld;
    // Write pass.
    std::uint64_t bytesWritten = 0;         // sent in data DNLOADs
    std::uint64_t bytesSkipped = 0;         // left out: read back equal to the image beforehand
    std::uint64_t bytesVerified = 0;        // written, then read back equal
    // Blank sectors whose write the device refused (flash that takes one
    // write per word between erases): erased, then written whole again.
    std::uint32_t sectorsRewritten = 0;
    // Why some written bytes were not read back (no upload, read
    // protection, unreadable sectors, verification off); empty when every
    // byte the pass was given was confirmed by reading.
    std::string unverified;
    UnverifiedCause unverifiedCause = UnverifiedCause::None;
};

}  // namespace dfulib
