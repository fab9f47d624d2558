#include "package/package_rule.h"

#include <filesystem>
#include <system_error>

#include "dfulib/ascii_text.h"

namespace package {

std::optional<std::array<std::string, kSlots>> PackageFileNames(std::string_view targetName) {
    std::string main;
    if (ascii::EqualNoCase(targetName, "ostrel2"))
        main = "firm2.dfu";
    else if (ascii::EqualNoCase(targetName, "ostrel"))
        main = "firm.dfu";
    else
        return std::nullopt;
    return std::array<std::string, kSlots>{main, "fdata.dfu", "file3.dfu"};
}

bool PackageFilePresent(const std::string& path) {
    std::error_code ec;
    // The link itself, not what it leads to: a dangling link is present.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;
    // A name that cannot be looked at (a folder that may not be searched)
    // goes to the open too, which says why it failed.
    return ec || std::filesystem::exists(status);
}

std::string UserPackageFolder(std::string_view exeFolder, std::string_view installedFolder,
                              const char* xdgDataHome, const char* home) {
    while (exeFolder.size() > 1 && exeFolder.back() == '/') exeFolder.remove_suffix(1);
    const bool installed = !installedFolder.empty() && exeFolder.size() > installedFolder.size() &&
                           exeFolder.substr(exeFolder.size() - installedFolder.size()) == installedFolder &&
                           exeFolder[exeFolder.size() - installedFolder.size() - 1] == '/';
    if (!installed) return {};
    constexpr char kName[] = "/kvx_downloader";
    if (xdgDataHome != nullptr && xdgDataHome[0] == '/') return std::string(xdgDataHome) + kName;
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share" + kName;
    return {};
}

}  // namespace package
