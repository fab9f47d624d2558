// The kinds of run, each the interpreter (run/interpreter.h) given the
// plan its job makes, and each with its own result (run/outcome.h). A run
// object plans only its own kind of job: nothing changes the kind of a
// planned run, and no caller asks a run what it is.
//
// Plan touches nothing on the device. It stops and forgets any earlier run
// first, and is false when the run is refused before anything was
// launched: Result() is then Failed with planRefused and the sentence.
//
// WriteRun: each memory (images planned together, memory_images.h) gets an
// erase pass and then a write pass. Reading the device costs one read per
// byte at most: the erase pass tells which sectors it found already holding
// the image, and the write pass, launched on the erase pass's record, leaves
// them out, neither writing nor reading them; the sectors it erased are
// written without being read first, and read back once written. The
// sectors it found blank (PassSummary::blankSectors) are not erased:
// MarkBlankSectors tells the write pass, which writes only their blocks
// that do not hold the image yet. Verified
// only when every write pass read back every byte it wrote; Unverified when
// everything was written but some bytes could not be read (`why`, the
// reasons of all memories, each once). With leave, a run that ends Verified
// then launches the leave pass (operation_engine.h) on the image planned
// for alternate setting 0 (its lowest address is where the firmware
// starts), a plan without one being refused; the result stays Verified
// whatever that pass does, `started` saying whether the device was seen to
// leave DFU mode (gone from the bus, after the request or a reset) and
// `notStarted` why not (the pass's sentence: "state dfuIDLE after the leave
// request and a reset"). Never after Failed, Unverified or Interrupted, nor
// once EndAfterRequest was asked.
//
// CompareRun: each memory gets one compare pass over its data; nothing is
// erased or written. A memory whose bytes differ has its first differing
// address noted and the run goes on with the next: Equal when none
// differs, else Differs. A memory that cannot be read fails the run as any
// failed pass does.
//
// ReadRun: each memory asked for gets one upload pass over what
// DfuLibraryApi::PlanRead plans for it (the bytes of the range in sectors a
// write can put back). A memory with nothing a read-out can hold is named
// in leftOut and gets no pass; one with no sector in the range gets
// neither. A memory whose pass finds that the device will not read (kind
// Locked or Unsupported) is `unread` and the run goes on with the next.
// Read when at least one memory was read whole; Failed when none could be
// (kind Locked when the device refused a read, with the first memory's
// reason), or as any failed pass.
//
// UnprotectRun: one pass, the unprotect pass (operation_engine.h), with no
// image. Taken means the device took command 0x92 and erased every memory
// (it has usually left the bus to reset: whether it comes back, and
// readable, is for the caller to find out); Failed carries the pass's
// record and failure (an error status: kind Refused); Interrupted when the
// run was asked to end before the command went out.
//
// PartitionWriteRun: each partition of a plain DFU device gets one
// partition write pass, in the order given (check, download, manifestation,
// read-back: operation_engine.h). Refused when planned: an image for an
// alternate setting the device lacks, two for one partition, or more than
// one for a device that is not manifestation tolerant (it leaves DFU mode
// after the first). Verified when every partition was read back equal or
// found holding its file already; Unverified when some could not be read
// back (a device that leaves DFU mode to manifest, one without upload).
// With leave, a Verified run then gets the partition start pass (a USB
// reset, and the settle rule); a device that started by itself when it
// manifested says so in `started` without it.
//
// PartitionCompareRun: one partition compare pass each; a difference is
// noted and the run goes on: Equal or Differs, as CompareRun.
//
// PartitionReadRun: one partition read pass into the job's sink.
//
// DetachRun: one detach pass on a run-time interface: Found, with the
// DFU-mode interface the unit came back as.
#pragma once

#include <cstddef>
#include <vector>

#include "dfulib/image.h"
#include "run/interpreter.h"
#include "run/jobs.h"
#include "run/outcome.h"

namespace run {

class WriteRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    bool Plan(const Device& device, WriteJob job);
    WriteResult Result() const;
    // The write copy of the memory launched last, 0 when none is held.
    dfulib::ImageHandle WriteCopy() const;
};

class CompareRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    bool Plan(const Device& device, CompareJob job);
    CompareResult Result() const;
};

class ReadRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    bool Plan(const Device& device, ReadJob job);
    ReadResult Result() const;
    // What the upload pass of memory `memory` read, moved out (a read-out
    // may be many megabytes: the caller keeps the one copy).
    std::vector<dfulib::ImageElement> TakeBytes(std::size_t memory);

private:
    std::vector<LeftOutMemory> leftOut_;
};

class PartitionWriteRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    bool Plan(const PartitionDevice& device, PartitionWriteJob job);
    PartitionWriteResult Result() const;
};

class PartitionCompareRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    bool Plan(const PartitionDevice& device, PartitionCompareJob job);
    PartitionCompareResult Result() const;
};

class PartitionReadRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    bool Plan(const PartitionDevice& device, PartitionReadJob job);
    PartitionReadResult Result() const;
};

class DetachRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    // `runtimePath`: the unit's run-time interface.
    bool Plan(const std::string& runtimePath, DetachJob job = {});
    DetachResult Result() const;
};

class UnprotectRun : public Interpreter {
public:
    using Interpreter::Interpreter;
    bool Plan(const Device& device, UnprotectJob job = {});
    UnprotectResult Result() const;
};

}  // namespace run
