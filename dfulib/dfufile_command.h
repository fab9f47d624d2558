// The `dfufile` command: builds a container from binary pieces and prints
// what one holds. Lives in the library so tests drive it without a process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace dfulib {

// args excludes the program name. Returns the exit status: 0 success,
// 1 a bad or unreadable file, 2 a usage error.
int RunDfuFileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace dfulib
