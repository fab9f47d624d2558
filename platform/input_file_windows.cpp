/*
 * Opens a disk file for reading and hands it out as an InputFile that owns its handle. Open turns
 * away whatever is not a regular file and takes the size once, so Size keeps giving that first
 * value even if the file grows later. Read goes on from the handle's own position, so successive
 * calls walk through the file.
 */
#include <windows.h>

#include <algorithm>

#include "platform/input_file.h"
#include "platform/utf8_path.h"
#include "platform/windows_text.h"

namespace platform {
namespace {

class WindowsInputFile final : public InputFile {
public:
    WindowsInputFile(HANDLE file, std::uintmax_t size) : file_(file), size_(size) {}
    ~WindowsInputFile() override { CloseHandle(file_); }
    WindowsInputFile(const WindowsInputFile&) = delete;
    WindowsInputFile& operator=(const WindowsInputFile&) = delete;

    std::uintmax_t Size() const override { return size_; }
    std::ptrdiff_t Read(std::uint8_t* into, std::size_t size, std::string* why) override {
        DWORD read = 0;
        // ReadFile counts in 32 bits, so a request is cut to 1073741824 bytes; a larger one comes
        // back short and the caller reads on. Zero bytes mean the end of the file.
        const auto most = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!ReadFile(file_, into, most, &read, nullptr)) {
            *why = "read: " + ErrorText(GetLastError());
            return -1;
        }
        return static_cast<std::ptrdiff_t>(read);
    }

private:
    const HANDLE file_;
    const std::uintmax_t size_;
};

}  // namespace

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, std::string* why) {
    // Shared as a POSIX open is: others may read, write, rename or delete it
    // meanwhile. Backup semantics open a folder too, so it is refused as what
    // it is rather than as an access denied.
    const HANDLE file = CreateFileW(Utf8Path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = "cannot open: " + ErrorText(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The attributes in info are filled only if the calls before them succeed, hence the order.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *why = "cannot open: not a regular file";
        CloseHandle(file);
        return nullptr;
    }
    // High 1 and low 5 make 4294967301.
    const std::uintmax_t size = (std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return std::make_unique<WindowsInputFile>(file, size);
}

}  // namespace platform
