/*
 * Bars need both isatty and a TERM other than "dumb"; an unset TERM passes too.
 */
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "cli/platform/terminal.h"

namespace kvxflash {

bool StandardOutputTakesBars() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
}

}  // namespace kvxflash
