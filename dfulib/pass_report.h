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
    LeftDfuMode,        // a plain device that is not manifestation tolerant leaves DFU mode to manifest
};

// How a plain DFU device took a partition's download (the manifestation
// phase after the zero-length DNLOAD).
enum class Manifestation : std::uint8_t {
    None,        // nothing was downloaded (the partition already held the file), or not that far
    Stayed,      // it reported dfuIDLE: manifested, and still in DFU mode
    AfterReset,  // it reported dfuMANIFEST-WAIT-RESET and left DFU mode at the USB reset it was sent
    LeftBus,     // it reported dfuMANIFEST-WAIT-RESET and left by itself (bitWillDetach)
};

// What a unit did once asked to start its firmware, judged by the settle
// rule (operation_engine.h): it left DFU mode and did not come back in it.
enum class StartSeen : std::uint8_t {
    None,     // not asked, or not seen yet
    Started,  // gone from DFU mode, and not back in it within the settle time
    Runtime,  // back on the bus running its application (a run-time DFU interface)
};

struct PassOptions {
    // Read each sector before erasing it and each block before writing it,
    // and leave alone what already holds the image.
    bool skipUnchanged = true;
    // Read back every block the write pass wrote and fail on a difference.
    bool verify = true;
    // How long a unit switched into DFU mode (DETACH) has to appear there.
    std::uint32_t returnTimeoutMs = 20000;
    // How long a unit asked to start its firmware is watched for coming
    // straight back in DFU mode before it counts as started.
    std::uint32_t settleMs = 1500;
    // Erase every erasable sector the image touches, whatever it holds: for
    // flash whose last erase may have been cut, which can leave cells that
    // read 0xFF with too little margin. No sector is then found unchanged or
    // blank, and the erase pass reads nothing.
    bool eraseEvery = false;

    // Whether the erase pass reads a sector before it decides to erase it.
    bool ReadsBeforeErase() const { return skipUnchanged && !eraseEvery; }
};

struct PassSummary {
    // Erase pass.
    std::uint32_t sectorsErased = 0;        // by the erase pass; see also sectorsRewritten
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
    // What the pass put into the memory, each byte once: a block sent
    // again after its sector was erased by a rewrite (below) counts once.
    // Once the pass is done, bytesWritten + bytesSkipped is the size of
    // the data it was given.
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesSkipped = 0;         // left out: read back equal to the image beforehand
    std::uint64_t bytesVerified = 0;        // written, then read back equal
    // Blank sectors whose write the device refused (flash that takes one
    // write per word between erases): erased, then written whole again.
    // Each was also counted blank by the erase pass, and not erased there.
    std::uint32_t sectorsRewritten = 0;
    // Why some written bytes were not read back (no upload, read
    // protection, unreadable sectors, verification off); empty when every
    // byte the pass was given was confirmed by reading.
    std::string unverified;
    UnverifiedCause unverifiedCause = UnverifiedCause::None;

    // Partition passes (bytesWritten, bytesSkipped, bytesVerified and the
    // unverified reason above count for them too: a partition that already
    // held the file has all its bytes skipped).
    Manifestation manifestation = Manifestation::None;
    std::uint64_t bytesRead = 0;  // the read pass: saved
    // The read pass: how the device said where the partition's data ends
    // ("a short block"), or why that is not known.
    std::string readEnd;
    // The leave pass, the partition start pass, and a partition write whose
    // device leaves DFU mode to manifest.
    StartSeen start = StartSeen::None;
    // The interface the unit came back as, and how long after it left:
    // the detach pass's in DFU mode; a start's in DFU mode (it did not
    // start) or running its application.
    std::string foundAs;
    std::uint64_t foundAfterMs = 0;
};

}  // namespace dfulib
