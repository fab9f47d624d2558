// The images a write puts into each device, read before any device is
// touched where that is possible:
//   FILE...        a DfuSe container: every target of every file, in the
//                  order given, each into the alternate setting it names
//                  (devices of the extended protocol); all files are read at
//                  once, so one that cannot be read, is not a container or
//                  holds no data at all ends the run before anything is
//                  written. A FILE that is no container (raw bytes, or with
//                  a plain DFU suffix) goes into the partition of a plain
//                  device that has only one; for any other device it is
//                  refused with a sentence that shows the @ forms;
//   FILE@ADDR[:ALT] a raw binary: its bytes at ADDR in alternate setting ALT
//                  (0 when left out); an empty one is refused. It becomes
//                  an image through the library like any other: a one-target
//                  container is built with the container writer into a
//                  private temporary file, opened, and removed. Devices of
//                  the extended protocol only;
//   FILE@NAME      raw bytes, or with a plain DFU suffix (plain_file.h: its
//                  length and CRC checked, the suffix stripped), into the
//                  partition the device names NAME (plain DFU devices);
//                  what follows @ is an address when it reads as one;
//   FILE@:N        the same into alternate setting N;
//   --package DIR  the window's package rule (package/package_rule.h): by the
//                  target name of the device's memory-map entry 0, image 0 of
//                  file k into entry k (the run's order and step numbers
//                  are its plan's, as in the window). A file is read when the
//                  first device that needs it is planned, and kept for the
//                  others.
// A file for a partition is read as a stream: checked and hashed once here,
// never held; the partition passes read it again as they go
// (dfulib/byte_stream.h), and a file that changed meanwhile fails them. A
// DfuSe container named for a partition, and a partition file given to a
// device of the extended protocol, are refused with the reason.
// Each file is also hashed (SHA-256) as it is read, for the --log line.
// Images belong to the source (released with it); a device's passes work on
// copies. Safe to use from several device threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/device_report.h"
#include "dfulib/byte_stream.h"
#include "dfulib/plain_file.h"
#include "dfulib/records.h"
#include "run/jobs.h"

namespace dfulib {
class DfuLibraryApi;
}

namespace kvxflash {

// The files a write with these FILE arguments, or this package folder, may
// read: a report must not be one of them.
std::vector<std::string> InputPaths(const std::vector<std::string>& files, const std::string& packageDir);

struct PlannedImage {
    std::string file;              // as given (a raw file: without @...), or DIR/NAME
    std::string source;            // the argument it was read from (FILE@ADDR as given)
    std::uint32_t target = 0;      // index of the image in its file
    dfulib::ImageHandle image = 0; // the source's
    // Into the memory-map entry at this index (package), or else into the
    // entry of the alternate setting the image names (files).
    std::optional<std::uint32_t> entryIndex;
    std::uint8_t alternate = 0;
    // The ids in the file's suffix: 0xFFFF is any device.
    std::uint16_t fileVid = 0xFFFF;
    std::uint16_t filePid = 0xFFFF;
};

// A file bound for a partition of a plain DFU device.
struct PlannedPartition {
    std::string file;    // as given, without @...
    std::string source;  // the argument it was read from
    std::uint8_t alternate = 0;
    std::string partition;  // the device's name for it
    std::shared_ptr<const dfulib::ByteSource> bytes;
    std::uint16_t fileVid = 0xFFFF;  // the ids in the file's suffix: 0xFFFF is any device
    std::uint16_t filePid = 0xFFFF;
};

class ImageSource {
public:
    // How an argument says where its bytes go.
    enum class Form {
        Container,  // FILE: a DfuSe container
        Bare,       // FILE: no container; a plain device's only partition
        Address,    // FILE@ADDR[:ALT]
        Partition,  // FILE@NAME
        Alternate,  // FILE@:N
    };
    enum class Outcome {
        Ok,
        NoImages,   // this device has nothing to take: no package for its target name, or no file of it in DIR
        BadFile,    // a file cannot be read or is not a container
        WrongKind,  // a file is not for this kind of device (a container for a plain one, or the other way)
    };

    // Null, with the sentence, when a file is bad.
    static std::unique_ptr<ImageSource> FromFiles(dfulib::DfuLibraryApi& library, const std::vector<std::string>& files,
                                                  std::string* why);
    // Null, with the sentence, when `dir` is not a folder.
    static std::unique_ptr<ImageSource> FromPackage(dfulib::DfuLibraryApi& library, const std::string& dir,
                                                    std::string* why);
    ~ImageSource();
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    // What to write into a device of the extended protocol whose
    // memory-map entry 0 is named `targetName` (padding allowed; files
    // ignore it).
    Outcome ImagesFor(std::string_view targetName, std::vector<PlannedImage>* out, std::string* why);
    // What to write into the plain DFU device `device`, which the sentences
    // name by `where` ("the device at 1-2").
    Outcome PartitionsFor(const run::PartitionDevice& device, const std::string& where,
                          std::vector<PlannedPartition>* out, std::string* why);
    // The files `images` come from, each once, in their order.
    std::vector<FileFacts> FactsOf(const std::vector<PlannedImage>& images);
    std::vector<FileFacts> FactsOf(const std::vector<PlannedPartition>& partitions);

private:
    ImageSource(dfulib::DfuLibraryApi& library, bool package, std::string dir);
    struct Loaded {
        bool ok = false;
        std::string why;
        Form form = Form::Container;
        std::vector<dfulib::ImageHandle> images;  // Container, Address: every target, in file order
        std::string path;  // the file's own path (a raw file's without @...)
        std::uint16_t vid = 0xFFFF;
        std::uint16_t pid = 0xFFFF;
        FileFacts facts;
        // Bare, Partition, Alternate: the file as a partition takes it.
        dfulib::PlainFile plain;
        std::shared_ptr<const dfulib::ByteSource> bytes;
        std::string partition;       // Partition
        std::uint8_t alternate = 0;  // Alternate
    };
    // Reads `path` once; the lock is held.
    const Loaded& LoadLocked(const std::string& argument);
    void OpenContainer(const std::string& path, const std::string& shownAs, Loaded* loaded);
    PlannedImage ImageOf(const std::string& source, const Loaded& loaded, std::uint32_t target) const;

    dfulib::DfuLibraryApi& library_;
    const bool package_;
    const std::string dir_;
    std::mutex mutex_;
    std::vector<std::string> order_;       // files: as given
    std::map<std::string, Loaded> loaded_;
};

}  // namespace kvxflash
