// Whether standard output is a terminal that redraws progress bars in place
// with escape sequences (console.h); anywhere else the progress is plain
// lines.
//
// POSIX: a terminal whose TERM is not "dumb". Windows: a console that takes
// virtual-terminal sequences, a mode this turns on and that consoles have had
// since Windows 10; an older console, a redirection or a pipe gets the lines.
#pragma once

namespace kvxflash {

bool StandardOutputTakesBars();

}  // namespace kvxflash
