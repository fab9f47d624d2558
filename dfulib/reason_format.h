// printf-style formatting into a std::string for the reasons the file, layout
// and filter code give; the compiler checks every pattern against its values.
#pragma once

#include <string>

namespace dfulib {

std::string Printf(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dfulib
