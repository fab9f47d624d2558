#include "cli/image_source.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "cli/command_line.h"
#include "cli/device_kind.h"
#include "cli/memory_entries.h"
#include "cli/platform/temporary_file.h"
#include "cli/sha256.h"
#include "dfulib/ascii_text.h"
#include "dfulib/dfu_file.h"
#include "dfulib/dfu_library_api.h"
#include "package/package_rule.h"
#include "platform/utf8_path.h"

namespace kvxflash {
namespace {

namespace fs = std::filesystem;

// An argument taken apart: its file and where its bytes go.
struct Argument {
    ImageSource::Form form = ImageSource::Form::Container;
    std::string path;
    std::uint32_t address = 0;
    std::uint8_t alternate = 0;
    std::string partition;
    bool malformed = false;  // an address that does not read as one
};

// FILE, FILE@ADDR[:ALT], FILE@NAME or FILE@:N. A file that exists under the
// whole argument is that file: a name may hold an @ of its own. What follows
// @ is an address when it reads as one; an empty name or a bad alternate
// number is left to read as a name the device does not have.
Argument Parse(const std::string& argument) {
    Argument parsed;
    parsed.path = argument;
    const std::size_t at = argument.rfind('@');
    std::error_code ec;
    if (at == std::string::npos || at == 0 || fs::exists(platform::Utf8Path(argument), ec)) return parsed;
    std::string_view where = std::string_view(argument).substr(at + 1);
    parsed.path = argument.substr(0, at);
    if (where.starts_with(':')) {
        if (const auto alternate = ParseNumber(where.substr(1), 0xFF)) {
            parsed.form = ImageSource::Form::Alternate;
            parsed.alternate = static_cast<std::uint8_t>(*alternate);
            return parsed;
        }
    }
    std::string_view address = where;
    std::optional<std::uint64_t> alternate = 0;
    if (const std::size_t colon = where.find(':'); colon != std::string_view::npos) {
        alternate = ParseNumber(where.substr(colon + 1), 0xFF);
        address = where.substr(0, colon);
    }
    const auto value = ParseNumber(address, 0xFFFFFFFF);
    if (value && alternate) {
        parsed.form = ImageSource::Form::Address;
        parsed.address = static_cast<std::uint32_t>(*value);
        parsed.alternate = static_cast<std::uint8_t>(*alternate);
        return parsed;
    }
    // Something that starts like a number is a mistyped address, not a name.
    if (!where.empty() && (where[0] < '0' || where[0] > '9')) {
        parsed.form = ImageSource::Form::Partition;
        parsed.partition = std::string(where);
        return parsed;
    }
    parsed.form = ImageSource::Form::Address;  // refused when loaded, with the argument
    parsed.malformed = true;
    return parsed;
}

// A file that is no container, given to a device that takes containers.
std::string NoContainerSentence(const std::string& path, const dfulib::PlainFile& plain) {
    return path + " is not a DFU container (" +
           (plain.hasSuffix ? "it is raw data with a plain DFU suffix" : "it has no DfuSe suffix") +
           "); to write its bytes as they are, give the address: " + path + "@0x08000000 writes them there in "
           "memory 0, " + path + "@0x90000000:1 in memory 1 (a plain DFU device takes them by partition: " + path +
           "@NAME)";
}

// The container holding `raw`'s bytes as one target, in a temporary file of
// this process's own; null, with the sentence, when it cannot be made.
std::unique_ptr<TemporaryFile> WriteRawContainer(const Argument& raw, const std::vector<std::uint8_t>& bytes,
                                                 std::string* why) {
    dfulib::DfuFile file;
    dfulib::DfuTarget target;
    target.alternate = raw.alternate;
    target.elements.push_back({raw.address, bytes});
    file.targets.push_back(std::move(target));
    if (std::string problem = dfulib::CheckDfuFile(file); !problem.empty()) {
        *why = raw.path + "@" + ascii::Hex(raw.address, 8) + ": " + problem;
        return nullptr;
    }
    std::string problem;
    std::unique_ptr<TemporaryFile> temporary = TemporaryFile::Write(dfulib::BuildDfuFile(file), &problem);
    if (!temporary) *why = "cannot make a temporary file for " + raw.path + ": " + problem;
    return temporary;
}

}  // namespace

ImageSource::ImageSource(dfulib::DfuLibraryApi& library, bool package, std::string dir)
    : library_(library), package_(package), dir_(std::move(dir)) {}

// Also releases the images of a container that failed partway, since they are in loaded_ too. The
// library is held by reference and must outlive the source.
ImageSource::~ImageSource() {
    for (auto& [path, loaded] : loaded_)
        for (dfulib::ImageHandle& image : loaded.images) library_.DFUFILES_DestroyImage(&image);
}

std::unique_ptr<ImageSource> ImageSource::FromFiles(dfulib::DfuLibraryApi& library,
                                                    const std::vector<std::string>& files, std::string* why) {
    std::unique_ptr<ImageSource> source(new ImageSource(library, false, {}));
    // Declared after source, so on the early return the mutex is unlocked before the object that
    // holds it is destroyed.
    std::lock_guard lock(source->mutex_);
    for (const std::string& file : files) {
        if (!source->LoadLocked(file).ok) {
            *why = source->loaded_[file].why;
            return nullptr;
        }
        // A file named twice is loaded once but stands twice in the order, so its images are
        // handed out twice.
        source->order_.push_back(file);
    }
    return source;
}

std::unique_ptr<ImageSource> ImageSource::FromPackage(dfulib::DfuLibraryApi& library, const std::string& dir,
                                                      std::string* why) {
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::Utf8Path(dir), ec)) {
        *why = "package folder " + dir + ": " + (ec ? ec.message() : std::string("not a folder"));
        return nullptr;
    }
    return std::unique_ptr<ImageSource>(new ImageSource(library, true, dir));
}

const ImageSource::Loaded& ImageSource::LoadLocked(const std::string& argument) {
    if (auto it = loaded_.find(argument); it != loaded_.end()) return it->second;
    Loaded& loaded = loaded_[argument];
    Argument parsed;
    parsed.path = argument;
    if (!package_) parsed = Parse(argument);
    const std::string& path = parsed.path;
    loaded.path = path;
    loaded.form = parsed.form;
    loaded.partition = parsed.partition;
    loaded.alternate = parsed.alternate;
    std::error_code ec;
    loaded.facts.path = platform::Utf8Name(fs::absolute(platform::Utf8Path(path), ec).lexically_normal());

    if (parsed.form == Form::Address) {
        if (parsed.malformed) {
            loaded.why = argument + ": expected FILE@ADDR[:ALT] with a number for ADDR, FILE@NAME or FILE@:N";
            return loaded;
        }
        std::vector<std::uint8_t> bytes;
        std::string why;
        if (dfulib::ReadFileBytes(path, dfulib::kMaxDfuFileSize, &bytes, &why) != dfulib::DfuFileRead::kOk) {
            loaded.why = "raw file " + path + ": " + why;
            return loaded;
        }
        // An empty build output flashed as "ok, 0 bytes written" would pass a
        // production line's check: nothing to write is refused like a bad file.
        if (bytes.empty()) {
            loaded.why = "raw file " + path + " is empty: nothing to write";
            return loaded;
        }
        loaded.facts.size = bytes.size();
        loaded.facts.sha256 = Sha256Hex(bytes);
        const std::unique_ptr<TemporaryFile> temporary = WriteRawContainer(parsed, bytes, &loaded.why);
        if (temporary) OpenContainer(temporary->path(), argument, &loaded);
        return loaded;
    }

    // Read once as a stream, however large: what it is, its hash and, for
    // a partition, its suffix.
    Sha256Stream hash;
    std::string why;
    if (!dfulib::ReadPlainFile(path, &loaded.plain, &why, [&](std::span<const std::uint8_t> b) { hash.Update(b); })) {
        loaded.why = (parsed.form == Form::Container ? "DFU file " : "file ") + path + ": " + why;
        return loaded;
    }
    loaded.facts.size = loaded.plain.fileSize;
    loaded.facts.sha256 = HexDigest(hash.Finish());
    // The package rule takes containers only: the container reader says
    // what is wrong with one that is not.
    if (loaded.plain.dfuse || package_) {
        if (parsed.form != Form::Container) {
            loaded.why = argument + ": " + path +
                         " is a DfuSe container, made for devices of the extended protocol (DFU 0x011A) that take "
                         "addresses; a partition takes raw data, with or without a plain DFU suffix";
            return loaded;
        }
        OpenContainer(path, path, &loaded);
        return loaded;
    }
    if (loaded.form == Form::Container) loaded.form = Form::Bare;
    loaded.vid = loaded.plain.idVendor;
    loaded.pid = loaded.plain.idProduct;
    loaded.bytes = dfulib::FileBytes(path, loaded.plain.payloadSize, loaded.plain.payloadCrc);
    loaded.ok = true;
    return loaded;
}

void ImageSource::OpenContainer(const std::string& path, const std::string& shownAs, Loaded* loaded) {
    dfulib::FileHandle file = 0;
    std::uint8_t count = 0;
    if (library_.DFUFILES_OpenExistingDFUFile(path.c_str(), &file, &loaded->vid, &loaded->pid, nullptr, &count) !=
        dfulib::kResultOk) {
        loaded->why = library_.LastFailure().sentence;
        if (loaded->why.empty()) loaded->why = "DFU file " + shownAs + ": cannot be read";
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        dfulib::ImageHandle image = 0;
        if (library_.DFUFILES_ReadImageFromDFUFile(file, i, &image) != dfulib::kResultOk) {
            loaded->why = library_.LastFailure().sentence;
            break;
        }
        // Stored as soon as it is read, so the destructor frees it even if a later target fails.
        loaded->images.push_back(image);
    }
    library_.DFUFILES_CloseDFUFile(file);
    std::uint64_t bytes = 0;
    // The sizes are summed over all targets: one empty target beside a filled one passes, while a
    // container with no targets or only empty ones is refused.
    for (const dfulib::ImageHandle image : loaded->images) bytes += library_.DFUFILES_GetImageSize(image);
    if (loaded->why.empty() && bytes == 0) loaded->why = "DFU file " + shownAs + " holds no data: nothing to write";
    loaded->ok = loaded->why.empty();
}

// Image `target` of the file read from `source`.
PlannedImage ImageSource::ImageOf(const std::string& source, const Loaded& loaded, std::uint32_t target) const {
    // Needs target below the number of loaded images. entryIndex stays unset, which means the
    // alternate setting decides; ImagesFor sets it for a package.
    PlannedImage p;
    p.file = loaded.path;
    p.source = source;
    p.target = target;
    p.image = loaded.images[target];
    p.fileVid = loaded.vid;
    p.filePid = loaded.pid;
    library_.DFUFILES_GetImageAlternate(p.image, &p.alternate);
    return p;
}

std::vector<FileFacts> ImageSource::FactsOf(const std::vector<PlannedImage>& images) {
    std::lock_guard lock(mutex_);
    std::vector<FileFacts> facts;
    std::set<std::string> seen;
    for (const PlannedImage& image : images) {
        // Keyed by the source argument, so two targets of one container give one entry, placed
        // where the first stood.
        if (!seen.insert(image.source).second) continue;
        if (auto it = loaded_.find(image.source); it != loaded_.end()) facts.push_back(it->second.facts);
    }
    return facts;
}

ImageSource::Outcome ImageSource::PartitionsFor(const run::PartitionDevice& device, const std::string& where,
                                                std::vector<PlannedPartition>* out, std::string* why) {
    std::lock_guard lock(mutex_);
    out->clear();
    const auto refuse = [&](std::string sentence) {
        *why = std::move(sentence);
        out->clear();
        return Outcome::WrongKind;
    };
    if (package_)
        return refuse("the package rule goes by the target name of a device of the extended protocol; " + where +
                      " is a plain DFU device: name its partitions (FILE@NAME)");
    for (const std::string& argument : order_) {
        const Loaded& loaded = loaded_.at(argument);
        const run::Partition* partition = nullptr;
        switch (loaded.form) {
        case Form::Container:
            return refuse(loaded.path + " is a DfuSe container, made for devices of the extended protocol (DFU "
                                        "0x011A) that take addresses; " + where +
                          " is a plain DFU device and takes raw files by partition (FILE@NAME)");
        case Form::Address:
            return refuse(argument + " gives an address; " + where +
                          " is a plain DFU device, without addresses: name its partition (FILE@NAME) or its "
                          "alternate setting (FILE@:N); it has " + PartitionList(device));
        case Form::Bare:
            if (device.partitions.size() != 1)
                return refuse(argument + " names no partition; " + where + " has " +
                              std::to_string(device.partitions.size()) + " (" + PartitionList(device) +
                              "): give one as " + loaded.path + "@NAME");
            partition = &device.partitions.front();
            break;
        case Form::Partition:
            partition = PartitionNamed(device, loaded.partition);
            if (!partition)
                return refuse(argument + ": " + where + " has no partition named \"" + loaded.partition +
                              "\" (it has " + PartitionList(device) + ")");
            break;
        case Form::Alternate:
            for (const run::Partition& p : device.partitions)
                if (p.alternate == loaded.alternate) partition = &p;
            if (!partition)
                return refuse(argument + ": " + where + " " + HasNoAlternate(loaded.alternate) + " (it has " +
                              PartitionList(device) + ")");
            break;
        }
        out->push_back({loaded.path, argument, partition->alternate, partition->name, loaded.bytes, loaded.vid,
                        loaded.pid});
    }
    if (out->empty()) {
        *why = "the files hold no image";
        return Outcome::NoImages;
    }
    return Outcome::Ok;
}

std::vector<FileFacts> ImageSource::FactsOf(const std::vector<PlannedPartition>& partitions) {
    std::lock_guard lock(mutex_);
    std::vector<FileFacts> facts;
    for (const PlannedPartition& p : partitions)
        if (auto it = loaded_.find(p.source); it != loaded_.end()) facts.push_back(it->second.facts);
    return facts;
}

std::vector<std::string> InputPaths(const std::vector<std::string>& files, const std::string& packageDir) {
    if (packageDir.empty()) {
        std::vector<std::string> paths;
        for (const std::string& argument : files) paths.push_back(Parse(argument).path);
        return paths;
    }
    std::set<std::string> names;
    for (const char* target : {"ostrel", "ostrel2"})
        if (const auto slots = package::PackageFileNames(target))
            for (const std::string& name : *slots) names.insert(platform::Utf8Name(platform::Utf8Path(packageDir) / name));
    return {names.begin(), names.end()};
}

ImageSource::Outcome ImageSource::ImagesFor(std::string_view targetName, std::vector<PlannedImage>* out,
                                            std::string* why) {
    std::lock_guard lock(mutex_);
    out->clear();
    if (!package_) {
        for (const std::string& file : order_) {
            const Loaded& loaded = loaded_.at(file);
            if (loaded.form == Form::Bare) {
                *why = NoContainerSentence(loaded.path, loaded.plain);
                out->clear();
                return Outcome::WrongKind;
            }
            if (loaded.form == Form::Partition || loaded.form == Form::Alternate) {
                *why = file + " names a partition of a plain DFU device; this device speaks the extended protocol "
                              "(DFU 0x011A) and takes a DfuSe container or raw bytes at an address (FILE@ADDR[:ALT])";
                out->clear();
                return Outcome::WrongKind;
            }
            for (std::uint32_t i = 0; i < loaded.images.size(); ++i) out->push_back(ImageOf(file, loaded, i));
        }
        if (out->empty()) {
            *why = "the files hold no image";
            return Outcome::NoImages;
        }
        return Outcome::Ok;
    }

    const std::string_view name = ascii::Trim(targetName);
    const auto names = package::PackageFileNames(name);
    if (!names) {
        *why = "no package is made for target name \"" + std::string(name) + "\"";
        return Outcome::NoImages;
    }
    // File k of the package goes into memory-map entry k; the run's order
    // and step numbers are its plan's.
    for (std::uint32_t k = 0; k < package::kSlots; ++k) {
        const std::string path = platform::Utf8Name(platform::Utf8Path(dir_) / (*names)[k]);
        std::error_code ec;
        if (!std::filesystem::exists(platform::Utf8Path(path), ec)) continue;
        const Loaded& loaded = LoadLocked(path);
        if (!loaded.ok) {
            *why = loaded.why;
            out->clear();
            return Outcome::BadFile;
        }
        if (loaded.images.empty()) continue;
        out->push_back(ImageOf(path, loaded, 0));
        out->back().entryIndex = k;
    }
    if (out->empty()) {
        *why = "none of " + (*names)[0] + ", " + (*names)[1] + ", " + (*names)[2] + " is in " + dir_;
        return Outcome::NoImages;
    }
    return Outcome::Ok;
}

}  // namespace kvxflash
