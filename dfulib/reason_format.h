// printf-style formatting into a std::string for the reasons the file, layout
// and filter code give; the compiler checks every pattern against its values.
#pragma once

#include <cstdio>
#include <string>

namespace dfulib {

// MinGW's GCC checks a `printf` format against the Microsoft C runtime's
// formats, which lack %zu; the vsnprintf this calls there is MinGW's own,
// which has them, and __MINGW_PRINTF_FORMAT names its formats.
#ifdef __MINGW_PRINTF_FORMAT
#define KVX_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define KVX_PRINTF_FORMAT printf
#endif

std::string Printf(const char* pattern, ...) __attribute__((format(KVX_PRINTF_FORMAT, 1, 2)));

}  // namespace dfulib
