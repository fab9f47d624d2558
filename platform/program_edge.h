// What a program's main() takes from the system it runs on, the same on
// each, so that kvx-flash and dfufile speak UTF-8 and write the same bytes
// everywhere.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments after the program's name, in UTF-8. POSIX hands them over as
// they are; on Windows they come from the wide command line, since argv holds
// them in the ANSI code page, which loses every letter it has no place for.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Standard output and error carry the bytes written to them as they are: on
// Windows no carriage return is added before each line feed (the output is
// the same as on Linux, byte for byte, and parses the same), and a console
// shows them as UTF-8. Nothing to do on POSIX. Call before the first write.
void UseStandardStreamsAsBytes();

}  // namespace platform
