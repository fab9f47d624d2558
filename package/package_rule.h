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

// Whether anything bears the name: a file, a directory, a FIFO, a device, a
// symbolic link (even one that leads nowhere). A package file that is not
// present leaves its slot empty; one that is present is handed to the open,
// which refuses what is not a regular file it can read, so nothing that
// bears a package file's name is ever passed over in silence.
bool PackageFilePresent(const std::string& path);

// The per-user folder an installed window also reads package files from,
// for a person who may not write beside the executable:
// $XDG_DATA_HOME/kvx_downloader, or $HOME/.local/share/kvx_downloader when
// XDG_DATA_HOME is unset, empty or relative (the XDG base directory rule).
// Empty when neither gives an absolute folder, and when the executable's
// folder is not its installed place (`exeFolder` does not end in
// `installedFolder`, e.g. "lib/kvx_downloader"): a portable folder, a build
// tree, keeps everything beside its executable.
std::string UserPackageFolder(std::string_view exeFolder, std::string_view installedFolder,
                              const char* xdgDataHome, const char* home);

}  // namespace package
