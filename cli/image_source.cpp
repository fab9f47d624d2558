#include "cli/image_source.h"

#include <filesystem>
#include <system_error>

#include "dfulib/ascii_text.h"
#include "dfulib/dfu_library_api.h"
#include "package/package_rule.h"
#include "upgrade/progress_figures.h"
#include "upgrade/run_order.h"

namespace kvxflash {

ImageSource::ImageSource(dfulib::DfuLibraryApi& library, bool package, std::string dir)
    : library_(library), package_(package), dir_(std::move(dir)) {}

ImageSource::~ImageSource() {
    for (auto& [path, loaded] : loaded_)
        for (dfulib::ImageHandle& image : loaded.images) library_.DFUFILES_DestroyImage(&image);
}

std::unique_ptr<ImageSource> ImageSource::FromFiles(dfulib::DfuLibraryApi& library,
                                                    const std::vector<std::string>& files, std::string* why) {
    std::unique_ptr<ImageSource> source(new ImageSource(library, false, {}));
    std::lock_guard lock(source->mutex_);
    for (const std::string& file : files) {
        if (!source->LoadLocked(file).ok) {
            *why = source->loaded_[file].why;
            return nullptr;
        }
        source->order_.push_back(file);
    }
    return source;
}

std::unique_ptr<ImageSource> ImageSource::FromPackage(dfulib::DfuLibraryApi& library, const std::string& dir,
                                                      std::string* why) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        *why = "package folder " + dir + ": " + (ec ? ec.message() : std::string("not a folder"));
        return nullptr;
    }
    return std::unique_ptr<ImageSource>(new ImageSource(library, true, dir));
}

const ImageSource::Loaded& ImageSource::LoadLocked(const std::string& path) {
    if (auto it = loaded_.find(path); it != loaded_.end()) return it->second;
    Loaded& loaded = loaded_[path];
    dfulib::FileHandle file = 0;
    std::uint8_t count = 0;
    if (library_.DFUFILES_OpenExistingDFUFile(path.c_str(), &file, nullptr, nullptr, nullptr, &count) !=
        dfulib::kResultOk) {
        loaded.why = library_.LastFailure().sentence;
        if (loaded.why.empty()) loaded.why = "DFU file " + path + ": cannot be read";
        return loaded;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        dfulib::ImageHandle image = 0;
        if (library_.DFUFILES_ReadImageFromDFUFile(file, i, &image) != dfulib::kResultOk) {
            loaded.why = library_.LastFailure().sentence;
            break;
        }
        loaded.images.push_back(image);
    }
    library_.DFUFILES_CloseDFUFile(file);
    loaded.ok = loaded.why.empty();
    return loaded;
}

ImageSource::Outcome ImageSource::ImagesFor(std::string_view targetName, std::vector<PlannedImage>* out,
                                            std::string* why) {
    std::lock_guard lock(mutex_);
    out->clear();
    if (!package_) {
        for (const std::string& file : order_) {
            const Loaded& loaded = loaded_.at(file);
            for (std::uint32_t i = 0; i < loaded.images.size(); ++i) {
                PlannedImage p;
                p.file = file;
                p.target = i;
                p.image = loaded.images[i];
                library_.DFUFILES_GetImageAlternate(p.image, &p.alternate);
                out->push_back(p);
            }
        }
        const int total = static_cast<int>(2 * out->size());
        for (std::size_t k = 0; k < out->size(); ++k) {
            (*out)[k].eraseStep = static_cast<int>(2 * k + 1);
            (*out)[k].writeStep = static_cast<int>(2 * k + 2);
            (*out)[k].totalSteps = total;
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
    upgrade::ImageSlots slots{};
    std::array<std::string, package::kSlots> paths;
    for (std::size_t k = 0; k < package::kSlots; ++k) {
        paths[k] = (std::filesystem::path(dir_) / (*names)[k]).string();
        std::error_code ec;
        if (!std::filesystem::exists(paths[k], ec)) continue;
        const Loaded& loaded = LoadLocked(paths[k]);
        if (!loaded.ok) {
            *why = loaded.why;
            return Outcome::BadFile;
        }
        if (!loaded.images.empty()) slots[k] = loaded.images[0];
    }
    for (int slot = upgrade::FirstLoadedSlot(slots); slot != upgrade::kNoSlot;
         slot = upgrade::NextSlot(slots, slots[static_cast<std::size_t>(slot)])) {
        const auto k = static_cast<std::size_t>(slot);
        PlannedImage p;
        p.file = paths[k];
        p.image = slots[k];
        p.entryIndex = static_cast<std::uint32_t>(slot);
        library_.DFUFILES_GetImageAlternate(p.image, &p.alternate);
        const upgrade::PassSteps steps = upgrade::CountPassSteps(slots, p.image);
        p.eraseStep = steps.erase;
        p.writeStep = steps.write;
        p.totalSteps = steps.total;
        out->push_back(p);
    }
    if (out->empty()) {
        *why = "none of " + (*names)[0] + ", " + (*names)[1] + ", " + (*names)[2] + " is in " + dir_;
        return Outcome::NoImages;
    }
    return Outcome::Ok;
}

}  // namespace kvxflash
