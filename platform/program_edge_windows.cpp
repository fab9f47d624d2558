#include "platform/program_edge.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows_text.h"

namespace platform {

std::vector<std::string> ProgramArguments(int, char**) { return Utf8Arguments(GetCommandLineW()); }

namespace {

// The console's code page belongs to the window, not to the program: the
// shell that started it gets its own back.
UINT previousCodePage = 0;

void RestoreCodePage() { SetConsoleOutputCP(previousCodePage); }

}  // namespace

void UseStandardStreamsAsBytes() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Without a console there is no code page, and nothing to show.
    previousCodePage = GetConsoleOutputCP();
    if (previousCodePage != 0 && previousCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(RestoreCodePage);
}

}  // namespace platform
