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

}  // namespace package
