// Writing one device, on the calling thread (the command gives each device a
// thread of its own), through the run engine (run/runs.h): the memory
// map is read, every image is planned before any pass starts (images bound
// for one memory together, so data the device cannot take, or two images
// that set one byte differently, fail the device before anything is erased),
// and then each memory gets its erase pass and its write pass, in order.
// A read-out (DeviceJob::readOut) plans the memories asked for instead
// (run::ReadRun) and gives each one upload pass; what it read, and
// what it left out, land in the report.
// Verification and the skipping of unchanged sectors are the passes' own
// (Library::SetPassOptions); their figures come from the engine's steps.
//
// Planning (DeviceFlash::Plan) reads nothing but descriptors (the memory map
// is the device's interface strings), so a command can plan every device
// before it touches any, and refuse the run whole when one is refused.
//
// Ctrl-C is handled as run_driver.h says; either way the device ends
// Interrupted with what was done.
//
// Errors carry their sentence: what failed (image, pass) and the library's
// reason. The device itself is named by the result line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/device_report.h"
#include "cli/image_source.h"

namespace dfulib {
class Library;
}

namespace kvxflash {

class Console;
class Wakeup;

struct DeviceJob {
    std::string path;
    std::string location;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;
    std::vector<PlannedImage> images;
    // Verification asked for: a device whose bytes were not all read back
    // ends Unverified rather than Ok.
    bool verify = true;
    // verify: compare the device with the images, writing nothing.
    bool compareOnly = false;
    // --leave: once verified, start the firmware written to alternate 0.
    bool leave = false;
    // read: read out these bytes of the memory of `readAlternate` (every
    // memory when empty) instead of writing; `images` is then empty.
    bool readOut = false;
    std::optional<std::uint8_t> readAlternate;
    std::uint32_t readAddress = 0;
    std::uint64_t readLength = std::uint64_t{1} << 32;
    // Set when the device cannot be run (it could not be read, it came back
    // after its start): the job only reports it as failed.
    std::string failure;
    // Set when the files and the device do not go together (no images for
    // it, made for other ids): the job only reports it as refused.
    std::string refusal;
};

class DeviceWriter;

// One device's run, planned and then driven, each on whichever thread calls.
class DeviceFlash {
public:
    DeviceFlash(dfulib::Library& library, DeviceJob job, Console& console, Wakeup& wakeup,
                std::chrono::milliseconds statusPeriod);
    ~DeviceFlash();
    DeviceFlash(const DeviceFlash&) = delete;
    DeviceFlash& operator=(const DeviceFlash&) = delete;

    // Reads the memory map and plans every pass; false when the device is
    // not to be run: Report() then says why, and whether it was refused.
    bool Plan();
    const DeviceReport& Report() const { return report_; }
    // Plans, unless that was done, and drives the run to its end.
    DeviceReport Run();

private:
    const DeviceJob job_;
    std::unique_ptr<DeviceWriter> writer_;
    DeviceReport report_;
    std::chrono::steady_clock::time_point start_{};
    bool planned_ = false;
    bool runnable_ = false;
};

// Plan() and Run() at once.
DeviceReport FlashDevice(dfulib::Library& library, const DeviceJob& job, Console& console, Wakeup& wakeup,
                         std::chrono::milliseconds statusPeriod);

}  // namespace kvxflash
