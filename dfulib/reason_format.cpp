/*
 * Formats twice, once to measure and once to fill; a formatting error gives an empty string.
 */
#include "dfulib/reason_format.h"

#include <cstdarg>
#include <cstdio>

namespace dfulib {

std::string Printf(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    // Measuring uses up args, so the filling call needs a copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), pattern, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace dfulib
