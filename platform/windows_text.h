// Windows only: between the system's UTF-16 and the UTF-8 the rest of the
// code speaks, and the sentence for a Windows error code. Included by the
// *_windows.cpp files alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Unpaired surrogates (which Windows allows in names) become U+FFFD.
std::string Utf8(std::wstring_view wide);
std::wstring Wide(std::string_view utf8);

// The arguments of a command line as Windows splits it (CommandLineToArgvW:
// quotes, backslashes before quotes), the program's name left out, each in
// UTF-8.
std::vector<std::string> Utf8Arguments(const wchar_t* commandLine);

// The sentence for a GetLastError() code. The codes a file call commonly
// meets read as the C library words the matching errno ("No such file or
// directory", "Permission denied", "No space left on device", "File exists"),
// so a sentence reads the same on every system; any other is the system's
// own message.
std::string ErrorText(unsigned long code);

}  // namespace platform
