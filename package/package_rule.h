// Which container files make up a device's package, by the target name its
// first memory names: the rule the window and the command line share.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace package {

inline constexpr std::size_t kSlots = 3;

// The file of each image slot: slot 0 the main file, firm2.dfu for target
// "ostrel2" and firm.dfu for "ostrel" (letter case ignored), slot 1
// fdata.dfu, slot 2 file3.dfu. Image 0 of slot k's file is written into
// memory-map entry k. Any other target name has no package: nothing at all
// is taken for it, not even the data files.
std::optional<std::array<std::string, kSlots>> PackageFileNames(std::string_view targetName);

}  // namespace package
