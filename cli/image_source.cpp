/*
 * Turns file arguments or a package folder into library images and hands them out for each device.
 * LoadLocked does the central work: it reads an argument once, hashes it, has OpenContainer fetch
 * its images, and keeps the outcome in loaded_, failures included. FromFiles loads everything up
 * front and records the order, while FromPackage only checks the folder and leaves loading to
 * ImagesFor. After construction, device threads share loaded_ under mutex_. The image handles
 * given out remain the source's, so they are valid only while it lives.
 */
#include "cli/image_source.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "cli/command_line.h"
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

struct RawFile {
    std::string path;
    std::uint32_t address = 0;
    std::uint8_t alternate = 0;
};

// FILE@ADDR[:ALT] taken apart; nothing when `argument` is not of that form,
// or is a file that exists: a name may hold an @ of its own.
std::optional<RawFile> ParseRawFile(const std::string& argument) {
    const std::size_t at = argument.rfind('@');
    std::error_code ec;
    if (at == std::string::npos || at == 0 || fs::exists(platform::Utf8Path(argument), ec)) return std::nullopt;
    std::string_view where = std::string_view(argument).substr(at + 1);
    RawFile raw;
    raw.path = argument.substr(0, at);
    if (const std::size_t colon = where.find(':'); colon != std::string_view::npos) {
        // A number that does not parse or is over its limit makes the whole argument an ordinary
        // file name, so the caller then tries to open it under that full name.
        const auto alternate = ParseNumber(where.substr(colon + 1), 0xFF);
        if (!alternate) return std::nullopt;
        raw.alternate = static_cast<std::uint8_t>(*alternate);
        where = where.substr(0, colon);
    }
    const auto address = ParseNumber(where, 0xFFFFFFFF);
    if (!address) return std::nullopt;
    raw.address = static_cast<std::uint32_t>(*address);
    return raw;
}

bool HasContainerSuffix(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < dfulib::kDfuSuffixSize) return false;
    // The DFU suffix is the last 16 bytes and its signature starts at byte 8 of it: in a file of
    // 1000 bytes, at offset 992. Only the signature is looked at here.
    const std::uint8_t* signature = bytes.data() + bytes.size() - dfulib::kDfuSuffixSize + 8;
    return signature[0] == 'U' && signature[1] == 'F' && signature[2] == 'D';
}

std::string NoSuffixSentence(const std::string& path) {
    return path + " is not a DFU container (it has no DfuSe suffix); to write its bytes as they are, give the "
                  "address: " + path + "@0x08000000 writes them there in memory 0, " + path +
           "@0x90000000:1 in memory 1";
}

// The container holding `raw`'s bytes as one target, in a temporary file of
// this process's own; null, with the sentence, when it cannot be made.
std::unique_ptr<TemporaryFile> WriteRawContainer(const RawFile& raw, const std::vector<std::uint8_t>& bytes,
                                                 std::string* why) {
    dfulib::DfuFile file;
    dfulib::DfuTarget target;
    target.alternate = raw.alternate;
    target.elements.push_back({raw.address, bytes});
    file.targets.push_back(std::move(target));
    // Checked before building, so a problem is reported with the file and address the person gave
    // rather than the temporary file's name.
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
    // The entry is made before anything can fail, so each early return below leaves ok false and
    // the reason cached, and a later device gets the same answer without another read. References
    // into a std::map stay valid as other entries are added.
    Loaded& loaded = loaded_[argument];
    // Package paths are not taken apart, so an @ in the folder's name does no harm.
    const std::optional<RawFile> raw = package_ ? std::nullopt : ParseRawFile(argument);
    const std::string path = raw ? raw->path : argument;
    loaded.path = path;

    std::vector<std::uint8_t> bytes;
    std::string why;
    if (dfulib::ReadFileBytes(path, dfulib::kMaxDfuFileSize, &bytes, &why) != dfulib::DfuFileRead::kOk) {
        loaded.why = (raw ? "raw file " : "DFU file ") + path + ": " + why;
        return loaded;
    }
    // An empty build output flashed as "ok, 0 bytes written" would pass a
    // production line's check: nothing to write is refused like a bad file.
    if (raw && bytes.empty()) {
        loaded.why = "raw file " + path + " is empty: nothing to write";
        return loaded;
    }
    std::error_code ec;
    // These facts describe the file as it is on disk; for a raw file they are taken before a
    // container is built around its bytes.
    loaded.facts.path = platform::Utf8Name(fs::absolute(platform::Utf8Path(path), ec).lexically_normal());
    loaded.facts.size = bytes.size();
    loaded.facts.sha256 = Sha256Hex(bytes);
    if (!raw) {
        if (!package_ && !HasContainerSuffix(bytes)) {
            loaded.why = NoSuffixSentence(path);
            return loaded;
        }
        OpenContainer(path, path, &loaded);
        return loaded;
    }
    // The temporary file must last until OpenContainer has returned, which this local ensures. The
    // argument is passed along so that a message can name what was typed.
    const std::unique_ptr<TemporaryFile> temporary = WriteRawContainer(*raw, bytes, &loaded.why);
    if (temporary) OpenContainer(temporary->path(), argument, &loaded);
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

std::vector<std::string> InputPaths(const std::vector<std::string>& files, const std::string& packageDir) {
    if (packageDir.empty()) {
        std::vector<std::string> paths;
        for (const std::string& argument : files) {
            // The same parsing as in loading, so a raw argument is compared by its real path,
            // without the address.
            const std::optional<RawFile> raw = ParseRawFile(argument);
            paths.push_back(raw ? raw->path : argument);
        }
        return paths;
    }
    std::set<std::string> names;
    // No device's target name is known yet, so the names for both targets are collected. The set
    // drops names they share, and the files need not exist.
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
            // at() finds every entry, because FromFiles puts an argument in the order only after
            // loading it.
            const Loaded& loaded = loaded_.at(file);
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
        // A missing file only leaves its slot out: with just the second file present, the result
        // is one image with entryIndex 1.
        if (!std::filesystem::exists(platform::Utf8Path(path), ec)) continue;
        const Loaded& loaded = LoadLocked(path);
        if (!loaded.ok) {
            *why = loaded.why;
            // Images from earlier slots are dropped, so a bad file does not leave a partial
            // package for the caller to write.
            out->clear();
            return Outcome::BadFile;
        }
        if (loaded.images.empty()) continue;
        out->push_back(ImageOf(path, loaded, 0));
        // The slot, not the alternate setting named inside the file, decides where a package image
        // goes.
        out->back().entryIndex = k;
    }
    if (out->empty()) {
        *why = "none of " + (*names)[0] + ", " + (*names)[1] + ", " + (*names)[2] + " is in " + dir_;
        return Outcome::NoImages;
    }
    return Outcome::Ok;
}

}  // namespace kvxflash
