// What kvx-flash does to one device -- write it, compare it with the files
// (verify) or read it out -- each a kind of job of its own, for devices of
// the extended protocol (memories) and plain DFU devices (partitions) alike,
// run through the engine's run of the same kind (run/runs.h) on the calling
// thread (the commands give each device a thread of its own). A unit that
// runs its application is switched into DFU mode first (unit_switch.h) and
// then given the job its command makes for it there.
//
// Planning (DeviceTask::Plan) reads nothing but descriptors (the memory map
// is the device's interface strings), so a command can plan every device
// before it touches any, and refuse the run whole when one is refused: the
// files and the device do not go together (an image for a memory the device
// lacks, data its memories cannot take, two images that set one byte
// differently, no image for alternate setting 0 to start, an --alt it
// lacks, a range with nothing to read). Images bound for one memory are
// planned together, so each memory gets one erase and one write pass;
// verification, the skipping of unchanged and blank sectors and erasing
// every sector (--always-erase) are the passes' own options
// (Library::SetPassOptions).
//
// Running drives the engine (run_driver.h: the Ctrl-C rule), shows each
// pass on the console, one at a time, with its step of the plan, and fills
// the device's report from the run's result: the passes' figures, what a
// read-out read and left out, and the sentence of a failure (what failed --
// image or memory, and pass -- and the library's reason). The device itself
// is named by the result line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/device_report.h"
#include "cli/image_source.h"
#include "run/jobs.h"

namespace kvxflash {

struct Candidate;
struct CommandContext;

// write: erase and write the images.
struct WriteWork {
    std::vector<PlannedImage> images;
    // Verification asked for: a device whose bytes were not all read back
    // ends Unverified rather than Ok.
    bool verify = true;
    // --leave: once verified, start the firmware written to alternate 0.
    bool leave = false;
};

// verify: compare the device with the images, writing nothing.
struct CompareWork {
    std::vector<PlannedImage> images;
};

// read: `range` of the memory of `alternate` (of every memory when empty).
struct ReadWork {
    std::optional<std::uint8_t> alternate;
    run::ByteRange range;
};

// write, into the partitions of a plain DFU device, in the order given.
struct PartitionWriteWork {
    run::PartitionDevice device;
    std::vector<PlannedPartition> images;
    bool verify = true;
    bool leave = false;
};

// verify, by partition.
struct PartitionCompareWork {
    run::PartitionDevice device;
    std::vector<PlannedPartition> images;
};

// read one partition into `into`.
struct PartitionReadWork {
    run::PartitionDevice device;
    std::uint8_t alternate = 0;
    std::shared_ptr<dfulib::ByteSink> into;
};

struct DeviceJob {
    std::string path;
    std::string location;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;
    std::uint16_t bcdDFU = 0;      // 0 when the device could not be read
    std::vector<FileFacts> files;  // what its images are read from, for the --log line
    std::variant<WriteWork, CompareWork, ReadWork, PartitionWriteWork, PartitionCompareWork, PartitionReadWork> work;
    // Set when the device cannot be run (it could not be read, it came back
    // after its start): the job only reports it as failed.
    std::string failure;
    // Set when the files and the device do not go together (no images for
    // it, made for other ids): the job only reports it as refused.
    std::string refusal;
    // Set for a unit running its application: once it is in DFU mode, the
    // job its command makes for it there. A refusal of that job fails this
    // device alone (the others may be under way).
    std::function<DeviceJob(const Candidate& dfuMode)> afterSwitch;
};

// The job of the device `candidate` names, with nothing to do yet; its
// failure set when the device could not be read.
DeviceJob JobFor(const Candidate& candidate);

// One device's job, planned and then run, each on whichever thread calls.
class DeviceTask {
public:
    DeviceTask(CommandContext& context, DeviceJob job);
    ~DeviceTask();
    DeviceTask(const DeviceTask&) = delete;
    DeviceTask& operator=(const DeviceTask&) = delete;

    // Reads the memory map and plans every pass (a unit running its
    // application has nothing to plan before it is switched); false when
    // the device is not to be run: Report() then says why, and whether it
    // was refused.
    bool Plan();
    const DeviceReport& Report() const { return report_; }
    // Plans, unless that was done, and runs the job to its end.
    DeviceReport Run();

    class Kind;

private:
    // Makes the kind of `job_`, and the report's start from it.
    void Take(DeviceJob job);

    CommandContext& context_;
    DeviceJob job_;
    std::unique_ptr<Kind> kind_;
    DeviceReport report_;
    std::chrono::steady_clock::time_point start_{};
    bool planned_ = false;
    bool runnable_ = false;
};

}  // namespace kvxflash
