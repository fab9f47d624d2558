#include "package/package_rule.h"

#include "device/ansi_text.h"

namespace package {

std::optional<std::array<std::string, kSlots>> PackageFileNames(std::string_view targetName) {
    std::string main;
    if (ansi::EqualNoCase(targetName, "ostrel2"))
        main = "firm2.dfu";
    else if (ansi::EqualNoCase(targetName, "ostrel"))
        main = "firm.dfu";
    else
        return std::nullopt;
    return std::array<std::string, kSlots>{main, "fdata.dfu", "file3.dfu"};
}

}  // namespace package
