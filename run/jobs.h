// The kinds of job a run can be given, each with the options that
// belong to it and nothing else. A run's kind is the type of the job it was
// planned with (run/runs.h); no setter changes it afterwards, and a
// combination that makes no sense (starting the firmware after a compare,
// a pause in a read-out) cannot be written down.
//
// Every job names the device by its interface path and the memory map read
// from it (DFUPRT_CreateMappingFromDevice), which the caller keeps alive
// for as long as the run is planned; the run never changes or releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dfulib/byte_stream.h"
#include "dfulib/records.h"

namespace run {

// The device a job works on: its path and its memory map (`count` entries).
struct Device {
    std::string path;
    const dfulib::MemoryMap* map = nullptr;
    std::uint32_t count = 0;

    // Why a job cannot name memory-map entry `entry` of this device:
    // "the device has no memory 7 (it has 3)".
    std::string NoMemory(std::uint32_t entry) const {
        return "the device has no memory " + std::to_string(entry) + " (it has " +
               std::to_string(map == nullptr ? 0 : count) + ")";
    }
};

// An image the caller wants written or compared, and into which memory.
struct RunImage {
    dfulib::ImageHandle image = 0;  // the caller's; copied, never changed or released
    std::uint32_t entry = 0;        // index of the memory-map entry it goes into
    std::string name;               // names it in sentences: "firm.dfu image 0"
};

// Erase and write the images, each memory once (WriteRun, runs.h).
struct WriteJob {
    std::vector<RunImage> images;
    // Once every byte was read back equal, start the firmware written to
    // alternate setting 0 (the leave pass).
    bool leave = false;
    // Between the write pass of one memory and the erase pass of the next,
    // in milliseconds (0: the next is launched on the next tick).
    std::uint32_t pauseMs = 0;
};

// Read the device and compare it with the images, changing nothing
// (CompareRun).
struct CompareJob {
    std::vector<RunImage> images;
};

// The bytes [address, address + length) of a memory's address space; the
// whole of it by default.
struct ByteRange {
    std::uint32_t address = 0;
    std::uint64_t length = std::uint64_t{1} << 32;
};

// Read `range` of the memories at `entries` (ReadRun).
struct ReadJob {
    std::vector<std::uint32_t> entries;
    ByteRange range;
};

// Ask the device to remove its read protection (UnprotectRun).
struct UnprotectJob {};

// ---- plain DFU devices and units in run-time mode ------------------------
//
// A plain DFU device (DFU 1.0 or 1.1, no address commands) has partitions,
// not memories: an alternate setting each, written and read from its first
// byte. Its jobs name it by path and by the partitions its descriptors
// list; the bytes they write or compare are streams (dfulib/byte_stream.h)
// the caller keeps nothing of.

struct Partition {
    std::uint8_t alternate = 0;
    std::string name;  // the alternate setting's interface string ("u-boot")
};

struct PartitionDevice {
    std::string path;
    std::vector<Partition> partitions;
    std::uint8_t attributes = 0;  // the DFU functional descriptor's bmAttributes
};

// A file's bytes bound for a partition.
struct PartitionImage {
    std::shared_ptr<const dfulib::ByteSource> bytes;
    std::uint8_t alternate = 0;
    std::string name;  // names it in sentences: "u-boot.bin"
};

// Write the partitions, in the order given (PartitionWriteRun).
struct PartitionWriteJob {
    std::vector<PartitionImage> images;
    // Once every partition was read back equal (or found holding its file),
    // start the firmware: a USB reset of the device that stayed in DFU mode.
    bool leave = false;
};

// Read the partitions and compare them with the files (PartitionCompareRun).
struct PartitionCompareJob {
    std::vector<PartitionImage> images;
};

// Read partition `alternate` into `into` (PartitionReadRun).
struct PartitionReadJob {
    std::uint8_t alternate = 0;
    std::shared_ptr<dfulib::ByteSink> into;
};

// Switch a unit running its application into DFU mode and find it again
// (DetachRun); the device path is its run-time interface's.
struct DetachJob {};

}  // namespace run
