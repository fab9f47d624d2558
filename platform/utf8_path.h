// File names are UTF-8 strings in the Qt-free code on every system: the
// command line arrives so (program_edge.h), the --json report and the --log
// name files so, and the library's file calls take them so. A path object
// made from a plain std::string would read it in the system's narrow
// encoding instead, which on Windows is the ANSI code page: "C:\Users\Ёлка"
// would name another folder, or none. Every std::filesystem::path made from
// such a name, and every name taken back from one, goes through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Never throws: a name that is not valid UTF-8 is taken in the system's
// narrow encoding, as a plain std::string would be.
std::filesystem::path Utf8Path(std::string_view name);
std::string Utf8Name(const std::filesystem::path& path);

}  // namespace platform
