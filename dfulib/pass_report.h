// What a caller may ask of a pass beyond its record, and what it is told
// back: the front ends that report more than the window's record holds (the
// command line's per-device report) use these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    // Write pass.
    std::uint64_t bytesWritten = 0;         // sent in data DNLOADs
    std::uint64_t bytesSkipped = 0;         // left out: read back equal to the image beforehand
    std::uint64_t bytesVerified = 0;        // written, then read back equal
    // Why some written bytes were not read back (no upload, read
    // protection, unreadable sectors, verification off); empty when every
    // byte the pass was given was confirmed by reading.
    std::string unverified;
    UnverifiedCause unverifiedCause = UnverifiedCause::None;
};

}  // namespace dfulib
