// What was done to one device: its files, the passes' figures, the result
// and, when it did not end well, the sentence that says why. The result line
// is what a person reads; report_json.h writes the same for scripts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/image.h"
#include "dfulib/pass_report.h"

namespace kvxflash {

enum class DeviceResult {
    Ok,           // every image written and, unless --no-verify, read back equal
    Unverified,   // written, but some bytes could not be read back (the reason says why)
    Failed,       // something failed; `error` says what
    Interrupted,  // Ctrl-C: ended between requests, the device left in dfuIDLE
};

// "ok", "unverified", "failed", "interrupted": the words of the result line
// and of the report.
const char* ResultWord(DeviceResult result);

// One image written into one memory (its erase pass and its write pass),
// or one file into a partition of a plain DFU device (its write pass).
struct ImageReport {
    std::string file;
    std::uint32_t target = 0;     // index of the image in its file
    std::uint8_t alternate = 0;   // the memory or partition it went into
    std::string partition;        // a partition's name; empty for a memory
    std::uint32_t bytes = 0;      // what the write pass is given
    bool erased = false;          // the erase pass reached 100 %
    bool written = false;         // the write pass reached 100 %
    dfulib::PassSummary erase;
    dfulib::PassSummary write;

    // Its memory's sectors as the run left them (the figures are told with
    // a memory's first image): erased, by the erase pass or by the write
    // pass after a refused write (rewritten, of the erased); found blank
    // and written without an erase; with erase.sectorsSkipped (unchanged)
    // they add up to the erasable sectors the images touch.
    std::uint32_t SectorsErased() const { return erase.sectorsErased + write.sectorsRewritten; }
    std::uint32_t SectorsBlank() const {
        return erase.sectorsBlank - std::min(erase.sectorsBlank, write.sectorsRewritten);
    }
};

// A unit switched from its application into DFU mode before its run.
struct SwitchFacts {
    std::string fromPath;  // its run-time interface
    std::uint16_t vid = 0;  // its run-time ids
    std::uint16_t pid = 0;
    std::uint64_t ms = 0;  // from DETACH to its arrival in DFU mode
};

// "manifested", "manifested at a USB reset", "manifested, left by itself";
// empty for none.
std::string ManifestationText(dfulib::Manifestation manifestation);

// A file that went into a device, as the --log line names it.
struct FileFacts {
    std::string path;    // absolute
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// One memory a read-out read: a target of the container it makes.
struct MemoryRead {
    std::uint8_t alternate = 0;
    std::string name;  // as the device names the memory
    std::vector<dfulib::ImageElement> elements;
};

struct DeviceReport {
    std::string path;
    std::string location;  // "1-4.2"
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;    // empty when the device has none or was not read
    std::vector<ImageReport> images;
    DeviceResult result = DeviceResult::Failed;
    std::string error;     // Failed, Interrupted: the sentence
    // Failed before anything but its descriptors was read, because the files
    // and the device do not go together (an image the device's memories
    // cannot take, two images that set one byte differently, no image for
    // it, a start it cannot do): the caller's fault, not the device's.
    bool refused = false;
    // Something beyond its descriptors was read from or sent to the device.
    bool touched = false;
    double seconds = 0;

    // For the --log line; the times are the command's, around the run.
    std::chrono::system_clock::time_point startTime{};
    std::chrono::system_clock::time_point endTime{};
    std::uint16_t bcdDFU = 0;      // the device's DFU version; 0 when it was not read
    std::vector<FileFacts> files;  // each file once, in the order written
    bool startAsked = false;       // --leave: the new firmware is to be started after the write
    bool started = false;          // the new firmware was started after the write
    // The interface the unit came back as after its start: in DFU mode
    // (its firmware did not start) or running its application.
    std::string cameBackAs;
    std::optional<SwitchFacts> switched;  // it ran its application and was switched into DFU mode first
    bool partitions = false;       // a plain DFU device: partitions, no sectors
    // Every byte written was read back equal (the run's result said
    // Verified); for verify, every byte of the files was read back equal.
    bool verified = false;
    bool compareOnly = false;      // verify: compared, nothing written
    bool readOut = false;          // read: nothing written, `read` holds what was read
    std::vector<MemoryRead> read;
    std::vector<std::string> leftOut;  // read: each memory or stretch left out, with why
    std::uint64_t partitionBytesRead = 0;  // read of a partition: saved as it arrived
    std::string readEnd;                   // read of a partition: how the device said where its data ends

    // Sums over the images.
    std::uint64_t Bytes() const;
    std::uint64_t BytesWritten() const;
    std::uint64_t BytesSkipped() const;
    std::uint64_t BytesVerified() const;
    std::uint32_t SectorsErased() const;
    std::uint32_t SectorsSkipped() const;
    std::uint32_t SectorsBlank() const;
    std::uint32_t SectorsRewritten() const;
    std::uint64_t BytesRead() const;
    // The first reason an image's bytes were not all read back, or empty.
    std::string Unverified() const;
};

// "1-4.2 0123456789AB ok 12.3 s: 262144 bytes written, 0 unchanged, 262144
// verified; 6 sectors erased, 0 unchanged" (ByteFigures, SectorFigures). A
// device without a serial shows "-" in its place. A verify run says "N
// bytes compared, all equal"; a started device ends with "; started"; a
// read-out says "N bytes read from M memories" and what it left out.
std::string ResultLine(const DeviceReport& report);

// "1-4.2 0123456789AB": how every line a person reads names a device, "-"
// in place of a serial it does not have.
std::string DeviceLabel(const std::string& location, const std::string& serial);

// "262144 bytes written, 0 unchanged, 262144 verified": a write's figures.
std::string ByteFigures(std::uint64_t written, std::uint64_t unchanged, std::uint64_t verified);

// "6 sectors erased, 0 unchanged", and ", 2 found blank" when the erase pass
// found sectors blank and so left them unerased: without it a new unit, whose
// every sector is blank, would read as if nothing had been done to it.
// Sectors the write pass erased after a refused write are among the erased:
// "3 sectors erased (1 rewritten after a refused write), 0 unchanged, 1 found
// blank".
std::string SectorFigures(std::uint32_t erased, std::uint32_t unchanged, std::uint32_t blank,
                          std::uint32_t rewritten = 0);

// "1 sector erased and written again after a refused write", for the write
// pass's own line; empty for none.
std::string RewriteFigure(std::uint32_t rewritten);

// "1209:2f00": idVendor and idProduct, a device's or a file's.
std::string IdsText(std::uint16_t vid, std::uint16_t pid);

// `sentence` with the interface path `path` said as "the device": the lines
// a person reads name the device by bus location and serial already, and
// the path is for scripts (--json, list -v).
std::string NameDevice(std::string sentence, std::string_view path);

}  // namespace kvxflash
