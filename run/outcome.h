// What a run of each kind answers, each in its own type, so that a word
// means one thing: a write is verified when every byte written was read
// back equal; a compare is equal or names the first difference of each
// memory; a read-out says what it read and what it left out; an unprotect
// says the device took the command. Every kind can also have failed (the
// pass, the launch or the plan that failed, and the library's reason) or
// been interrupted (how far it got), and is Running until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dfulib/failure.h"
#include "dfulib/pass_report.h"
#include "dfulib/records.h"

namespace run {

// Why a run failed, whatever its kind.
struct RunFailure {
    dfulib::Failure failure;            // the library's reason; kind None when it gave none
    dfulib::OperationContext record{};  // the record the stop call, the launch or the refused plan left
    bool launchRefused = false;         // a launch was refused: no pass ran
    bool planRefused = false;           // the plan was refused: nothing was launched
    std::optional<std::size_t> memory;  // the memory whose pass failed
};

// ---- write ---------------------------------------------------------------

struct MemoryWritten {
    std::uint32_t entry = 0;
    std::uint8_t alternate = 0;
    std::vector<std::size_t> images;  // indexes into the job's images, in the order given
    std::uint32_t bytes = 0;          // what the write pass was given when planned
    bool erased = false;              // the erase pass reached 100 %
    bool written = false;             // the write pass reached 100 %
    dfulib::PassSummary erase;        // the erase pass's figures, once it has ended
    dfulib::PassSummary write;        // the write pass's figures, once it has ended
};

struct WriteResult {
    enum class Kind {
        Running,
        Verified,     // every memory written, and every byte written read back equal
        Unverified,   // every memory written; some bytes could not be read back (`why`)
        Failed,       // `failed` says why
        Interrupted,  // ended on request before the last pass was done (`why`)
    };
    Kind kind = Kind::Running;
    std::string why;
    dfulib::UnverifiedCause unverifiedCause = dfulib::UnverifiedCause::None;  // Unverified: the first memory's
    RunFailure failed;
    std::vector<MemoryWritten> memories;
    // Verified, with WriteJob::leave: the device was seen to leave DFU
    // mode; else `notStarted` says why not (empty when the leave pass was
    // stopped with the run).
    bool started = false;
    std::string notStarted;
    bool notStartedOnRequest = false;  // not started because the run was asked to end
    // The interface the unit came back as after the start, when it did:
    // in DFU mode (then not started) or running its application.
    std::string cameBackAs;
};

// ---- compare -------------------------------------------------------------

struct MemoryCompared {
    std::uint32_t entry = 0;
    std::uint8_t alternate = 0;
    std::vector<std::size_t> images;  // indexes into the job's images, in the order given
    std::uint32_t bytes = 0;          // what the compare pass was given
    bool compared = false;            // the compare pass ended, equal or not
    std::optional<dfulib::Failure> difference;  // the first differing address (kind Mismatch)
};

struct CompareResult {
    enum class Kind {
        Running,
        Equal,        // every memory holds the images
        Differs,      // every memory compared; those that differ name their first difference
        Failed,       // `failed` says why (a memory that could not be read)
        Interrupted,  // `why`
    };
    Kind kind = Kind::Running;
    std::string why;
    RunFailure failed;
    std::vector<MemoryCompared> memories;
};

// ---- read-out ------------------------------------------------------------

struct MemoryReadOut {
    std::uint32_t entry = 0;
    std::uint8_t alternate = 0;
    std::uint32_t bytes = 0;  // what its upload pass was planned to read
    bool read = false;        // read whole (ReadRun::TakeBytes hands the bytes over)
    std::optional<dfulib::Failure> unread;  // why the device would not read it (Locked, Unsupported)
};

// A memory a read-out leaves out, or part of one, and why.
struct LeftOutMemory {
    std::uint32_t entry = 0;
    std::string why;
};

struct ReadResult {
    enum class Kind {
        Running,
        Read,         // at least one memory read whole; the others are `unread` or in `leftOut`
        Failed,       // nothing could be read (kind Locked when the device refused), or a pass failed
        Interrupted,  // `why`
    };
    Kind kind = Kind::Running;
    std::string why;
    RunFailure failed;
    std::vector<MemoryReadOut> memories;
    std::vector<LeftOutMemory> leftOut;  // left out when planned
};

// ---- unprotect -----------------------------------------------------------

struct UnprotectResult {
    enum class Kind {
        Running,
        Taken,        // the device took command 0x92 and erased itself; it has usually left the bus
        Failed,       // `failed` says why (an error status: kind Refused)
        Interrupted,  // ended on request before the command went out
    };
    Kind kind = Kind::Running;
    std::string why;
    RunFailure failed;
};

// ---- partitions of a plain DFU device ----------------------------------------

struct PartitionWritten {
    std::uint8_t alternate = 0;
    std::size_t image = 0;      // index into the job's images
    std::uint64_t bytes = 0;    // the file's
    bool written = false;       // the write pass reached 100 %: downloaded and manifested, or found holding it
    dfulib::PassSummary write;  // its figures (bytesSkipped = bytes: the partition held the file already)
};

struct PartitionWriteResult {
    enum class Kind {
        Running,
        Verified,     // every partition read back equal, or found holding its file
        Unverified,   // every partition written and manifested; some could not be read back (`why`)
        Failed,       // `failed` says why (the device did not take an image, a read-back differs, ...)
        Interrupted,  // `why`
    };
    Kind kind = Kind::Running;
    std::string why;
    dfulib::UnverifiedCause unverifiedCause = dfulib::UnverifiedCause::None;
    RunFailure failed;
    std::vector<PartitionWritten> partitions;
    // The unit was seen to start its firmware (the settle rule): after the
    // manifestation of a device that leaves DFU mode to manifest, or after
    // the reset of the start pass (PartitionWriteJob::leave); `startSeen`
    // says how. `notStarted`: why the start pass did not.
    bool started = false;
    dfulib::StartSeen startSeen = dfulib::StartSeen::None;
    std::string notStarted;
    bool notStartedOnRequest = false;
    std::string cameBackAs;  // as WriteResult's
};

struct PartitionCompared {
    std::uint8_t alternate = 0;
    std::size_t image = 0;
    std::uint64_t bytes = 0;
    bool compared = false;
    std::optional<dfulib::Failure> difference;  // the first differing offset (kind Mismatch)
};

struct PartitionCompareResult {
    enum class Kind { Running, Equal, Differs, Failed, Interrupted };
    Kind kind = Kind::Running;
    std::string why;
    RunFailure failed;
    std::vector<PartitionCompared> partitions;
};

struct PartitionReadResult {
    enum class Kind { Running, Read, Failed, Interrupted };
    Kind kind = Kind::Running;
    std::string why;
    RunFailure failed;
    std::uint64_t bytes = 0;  // saved into the job's sink
    std::string end;          // how the device said where the data ends, or why that is not known
};

// ---- a unit in run-time mode -------------------------------------------------

struct DetachResult {
    enum class Kind {
        Running,
        Found,        // back in DFU mode as `path`
        Failed,       // refused DETACH, did not come back, came back running its application
        Interrupted,
    };
    Kind kind = Kind::Running;
    std::string why;
    RunFailure failed;
    std::string path;            // its DFU-mode interface
    std::uint64_t afterMs = 0;   // from the request to its arrival
};

}  // namespace run
