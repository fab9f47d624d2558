/*
 * Makes a file under a generated name in the temporary folder, writes the bytes in pieces and
 * closes it. The object returned keeps the path in UTF-8, and its destructor converts it back to
 * delete the file. A failed write deletes the file at once and yields no object.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "cli/platform/temporary_file.h"
#include "dfulib/ascii_text.h"
#include "platform/windows_text.h"

namespace kvxflash {

std::unique_ptr<TemporaryFile> TemporaryFile::Write(std::span<const std::uint8_t> bytes, std::string* why) {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        *why = platform::ErrorText(GetLastError());
        return nullptr;
    }
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    std::wstring path;
    HANDLE file = INVALID_HANDLE_VALUE;
    // CREATE_NEW never opens what is there, a link included; a name taken
    // meanwhile is passed over for the next.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        // The step is odd, so the counter repeats no value within 2^64 steps; the process id is
        // constant here and keeps them distinct.
        const std::uint64_t unique = counter.fetch_add(0x9E3779B97F4A7C15ull) ^ GetCurrentProcessId();
        path = std::wstring(folder, length) +
               platform::Wide("kvx-flash-raw-" + ascii::Hex(unique, 16, ascii::Digits::Lower));
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
        // Only a taken name merits another try; a missing folder would fail all 16 times.
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        *why = platform::ErrorText(GetLastError());
        return nullptr;
    }
    DWORD error = 0;
    std::size_t done = 0;
    while (done < bytes.size() && error == 0) {
        DWORD written = 0;
        // WriteFile counts in a DWORD, so 3 GiB goes as three writes of 1 GiB.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr))
            error = GetLastError();
        else
            done += written;
    }
    // Must come before DeleteFileW, which fails while this handle, opened without
    // FILE_SHARE_DELETE, is open.
    CloseHandle(file);
    if (error != 0) {
        DeleteFileW(path.c_str());
        *why = platform::ErrorText(error);
        return nullptr;
    }
    return std::unique_ptr<TemporaryFile>(new TemporaryFile(platform::Utf8(path)));
}

TemporaryFile::~TemporaryFile() { DeleteFileW(platform::Wide(path_).c_str()); }

}  // namespace kvxflash
