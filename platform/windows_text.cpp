/*
 * Converts text between UTF-16 and UTF-8 and words Windows error codes for messages. Both
 * conversions call the system twice, first to measure and then to fill a string of exactly that
 * size. The argument splitter and the error sentences get their UTF-8 from the same conversion.
 */
#include "platform/windows_text.h"

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string Utf8(std::wstring_view wide) {
    // The system call treats a length of zero as an error, so empty text returns early.
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    // With an explicit length no terminating zero is expected or counted. L"Ё" is one unit and
    // measures as 2 bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

std::wstring Wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int length = static_cast<int>(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, text.data(), size);
    return text;
}

std::vector<std::string> Utf8Arguments(const wchar_t* commandLine) {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** split = CommandLineToArgvW(commandLine, &count);
    if (!split) return arguments;
    // Index 0 is the program's name.
    for (int i = 1; i < count; ++i) arguments.push_back(Utf8(split[i]));
    LocalFree(split);
    return arguments;
}

std::string ErrorText(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return std::strerror(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return std::strerror(ENOSPC);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return std::strerror(EEXIST);
    default:
        break;
    }
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    // The message is copied into text before its buffer, which the system allocated, is freed.
    std::string text = length > 0 && message ? Utf8(std::wstring_view(message, length)) : std::string();
    if (message) LocalFree(message);
    // The system's messages end with a full stop and a line break; a
    // sentence here is a clause inside another.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    // Reached when the system has no message for the code, or one that held nothing but the
    // trimmed characters.
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

}  // namespace platform
