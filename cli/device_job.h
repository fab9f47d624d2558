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
// Ctrl-C is handled as run_driver.h says; either way the device ends
// Interrupted with what was done.
//
// Errors carry their sentence: what failed (image, pass) and the library's
// reason. The device itself is named by the result line.
#pragma once

#include <chrono>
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
    // Set when the device was refused before a pass could start (it could
    // not be read, it has no images): the job only reports it.
    std::string refusal;
};

DeviceReport FlashDevice(dfulib::Library& library, const DeviceJob& job, Console& console, Wakeup& wakeup,
                         std::chrono::milliseconds statusPeriod);

}  // namespace kvxflash
