// report_file.h's promises through the Windows calls that give them: a
// temporary file made with CREATE_NEW (which never opens what is there, and
// with FILE_FLAG_OPEN_REPARSE_POINT never creates through a link either) and
// renamed over the report with MoveFileExW(MOVEFILE_REPLACE_EXISTING); a log
// handle that may only append (FILE_APPEND_DATA without FILE_WRITE_DATA),
// each line one write under a lock every kvx-flash takes, and opened again
// when the path names another file now. Devices (NUL, CON) and pipes are
// written directly. Files are compared by volume and file index, as POSIX
// compares device and inode; names of files yet to be made as Windows
// compares names, without regard to case.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <utility>

#include "cli/report_file.h"
#include "dfulib/ascii_text.h"
#include "platform/utf8_path.h"
#include "platform/windows_text.h"

namespace kvxflash {
namespace {

namespace fs = std::filesystem;

std::string Reason(const std::string& what, const std::string& path, DWORD error) {
    return "cannot write the " + what + " " + path + ": " + platform::ErrorText(error);
}

// Closed when it goes.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (valid()) CloseHandle(handle_);
            handle_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What `path` leads to, links followed, for its attributes only; folders open too.
Handle OpenToLookAt(const fs::path& path) {
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A regular file's identity: its volume and its index there.
struct FileId {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of the regular file `handle` is open on; false for anything else.
bool RegularFileId(HANDLE handle, FileId* id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

bool WriteAll(HANDLE handle, std::string_view text, DWORD* error) {
    while (!text.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) {
            *error = GetLastError();
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

bool WriteReportDirect(const std::string& path, const std::string& text, std::string* why) {
    const Handle handle(CreateFileW(platform::Utf8Path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD error = 0;
    if (!handle.valid())
        error = GetLastError();
    else
        WriteAll(handle.get(), text, &error);
    if (error != 0) *why = Reason("report", path, error);
    return error == 0;
}

namespace {

// ".NAME.kvx-UNIQUE" beside `target`: a name no one can have planted, made
// with CREATE_NEW so that an existing file or link is never opened.
Handle CreateTemporary(const fs::path& target, fs::path* temporary, DWORD flags = 0) {
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint64_t unique = counter.fetch_add(0x9E3779B97F4A7C15ull) ^ GetCurrentProcessId();
        *temporary = target.parent_path() / platform::Utf8Path("." + platform::Utf8Name(target.filename()) + ".kvx-" +
                                                              ascii::Hex(unique, 16, ascii::Digits::Lower));
        Handle handle(CreateFileW(temporary->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr));
        if (handle.valid() || GetLastError() != ERROR_FILE_EXISTS) return handle;
    }
    return Handle();
}

// Writes `bytes` into a new temporary file beside `target`, whole and on
// disk, so that the rename that follows never shows a part-written file: 0,
// or the error (the temporary file is then gone).
DWORD WriteTemporary(const fs::path& target, std::string_view bytes, fs::path* temporary) {
    DWORD error = 0;
    {
        const Handle handle = CreateTemporary(target, temporary);
        if (!handle.valid()) return GetLastError();
        if (WriteAll(handle.get(), bytes, &error) && !FlushFileBuffers(handle.get())) error = GetLastError();
    }
    if (error != 0) DeleteFileW(temporary->c_str());
    return error;
}

fs::path Beside(const std::string& path) {
    fs::path target = platform::Utf8Path(path);
    if (target.parent_path().empty()) target = fs::path(".") / target;
    return target;
}

bool IsLink(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

bool WriteReportReplacing(const std::string& path, const std::string& text, std::string* why) {
    fs::path target = Beside(path);
    // A link keeps being a link; what it points at is replaced.
    if (IsLink(target)) {
        const Handle handle = OpenToLookAt(target);
        std::wstring final(MAX_PATH, L'\0');
        DWORD length = 0;
        if (handle.valid()) {
            length = GetFinalPathNameByHandleW(handle.get(), final.data(), static_cast<DWORD>(final.size()), 0);
            if (length >= final.size()) {
                final.resize(length + 1);
                length = GetFinalPathNameByHandleW(handle.get(), final.data(), static_cast<DWORD>(final.size()), 0);
            }
        }
        if (length == 0 || length >= final.size()) {
            *why = Reason("report", path, GetLastError());
            return false;
        }
        final.resize(length);
        target = final;
    }
    fs::path temporary;
    DWORD error = WriteTemporary(target, text, &temporary);
    if (error == 0 &&
        !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
        DeleteFileW(temporary.c_str());
    }
    if (error != 0) *why = Reason("report", path, error);
    return error == 0;
}

namespace {

// Runs `write` -- 0 or an error -- holding a lock on a byte no log reaches.
// Windows puts a write on an append-only handle at the end of the file in
// one piece on a local disk, but not every file system does (a network
// share, Wine); every kvx-flash, on any of them, takes this lock first. A
// device or a pipe has no end to race for, and no lock.
template <typename Write>
DWORD WithAppendLock(HANDLE file, Write write) {
    if (GetFileType(file) != FILE_TYPE_DISK) return write();
    OVERLAPPED region{};
    region.Offset = 0xFFFFFFFEu;
    region.OffsetHigh = 0x7FFFFFFFu;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region)) return GetLastError();
    const DWORD error = write();
    UnlockFileEx(file, 0, 1, 0, &region);
    return error;
}

// Ends a last line a killed run left incomplete, so that the new lines parse.
DWORD EndLastLine(HANDLE file) {
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart == 0) return 0;
    char last = '\n';
    OVERLAPPED at{};
    const auto end = static_cast<ULONGLONG>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(end & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(end >> 32);
    DWORD read = 0;
    DWORD error = 0;
    if (ReadFile(file, &last, 1, &read, &at) && read == 1 && last != '\n') WriteAll(file, "\n", &error);
    return error;
}

// Whether two names of files that do not exist yet name the same one: their
// folders resolved (links, "." and ".."), and compared as Windows compares
// names, without regard to case.
bool SameResolvedName(const std::string& a, const std::string& b) {
    const auto resolved = [](const std::string& path) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(platform::Utf8Path(path), ec);
        fs::path name = fs::weakly_canonical(absolute, ec);
        if (ec) name = absolute.lexically_normal();
        return name.wstring();
    };
    return CompareStringOrdinal(resolved(a).c_str(), -1, resolved(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The log at `path` opened for appending, a last line a killed run left
// incomplete ended; invalid, with the sentence, when it cannot be.
Handle OpenLog(const std::string& path, std::string* why) {
    const fs::path name = platform::Utf8Path(path);
    // No FILE_WRITE_DATA: no write can land anywhere but at the end, whoever
    // else appends meanwhile. Reading is for the last byte and the lock.
    constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    Handle handle(CreateFileW(name.c_str(), kAccess, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) {
        handle = Handle(CreateFileW(name.c_str(), kAccess, kShareAll, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!handle.valid() && GetLastError() == ERROR_FILE_EXISTS) {
            *why = "cannot open the log " + path + ": it is a link to a file that does not exist, and the log is "
                   "not made through a link";
            return Handle();
        }
    }
    if (!handle.valid()) {
        *why = "cannot open the log " + path + ": " + platform::ErrorText(GetLastError());
        return Handle();
    }
    if (const DWORD error = WithAppendLock(handle.get(), [&] { return EndLastLine(handle.get()); }); error != 0) {
        *why = "cannot write the log " + path + ": " + platform::ErrorText(error);
        return Handle();
    }
    return handle;
}

// The C runtime descriptor report_file.h keeps, which owns the handle from
// here; -1, with the sentence, when the runtime has no room for one.
int Descriptor(Handle handle, const std::string& path, std::string* why) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) {
        *why = "cannot open the log " + path + ": " + platform::ErrorText(ERROR_TOO_MANY_OPEN_FILES);
        return -1;
    }
    handle.release();
    return fd;
}

}  // namespace

bool CheckNewFile(const std::string& path, std::string* why) {
    const fs::path target = Beside(path);
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        *why = path + " exists; a read-out never replaces a file (choose another name)";
        return false;
    }
    // Whether the folder takes a new file, asked of the folder itself.
    fs::path probe;
    const Handle handle = CreateTemporary(target, &probe, FILE_FLAG_DELETE_ON_CLOSE);
    if (!handle.valid()) {
        *why = "cannot make " + path + ": " + platform::ErrorText(GetLastError());
        return false;
    }
    return true;
}

struct NewFile::Held {
    std::string path;
    fs::path target;
    fs::path temporary;
    Handle handle;
    bool committed = false;
};

std::unique_ptr<NewFile> NewFile::Create(const std::string& path, std::string* why) {
    auto held = std::make_unique<Held>();
    held->path = path;
    held->target = Beside(path);
    held->handle = CreateTemporary(held->target, &held->temporary);
    if (!held->handle.valid()) {
        *why = "cannot make " + path + ": " + platform::ErrorText(GetLastError());
        return nullptr;
    }
    return std::unique_ptr<NewFile>(new NewFile(std::move(held)));
}

NewFile::NewFile(std::unique_ptr<Held> held) : held_(std::move(held)) {}

NewFile::~NewFile() {
    held_->handle = Handle();
    if (!held_->committed) DeleteFileW(held_->temporary.c_str());
}

bool NewFile::Write(std::span<const std::uint8_t> bytes, std::string* why) {
    DWORD error = 0;
    if (WriteAll(held_->handle.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 &error))
        return true;
    *why = "cannot make " + held_->path + ": " + platform::ErrorText(error);
    return false;
}

bool NewFile::Commit(std::string* why) {
    DWORD error = FlushFileBuffers(held_->handle.get()) ? 0 : GetLastError();
    held_->handle = Handle();
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a name that exists.
    if (error == 0 && !MoveFileExW(held_->temporary.c_str(), held_->target.c_str(), MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    held_->committed = error == 0;
    if (error != 0)
        *why = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                   ? held_->path + " was made by someone else while the device was read; it is left as it is"
                   : "cannot make " + held_->path + ": " + platform::ErrorText(error);
    return error == 0;
}

bool WriteNewFile(const std::string& path, std::string_view bytes, std::string* why) {
    const std::unique_ptr<NewFile> file = NewFile::Create(path, why);
    return file && file->Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), why) &&
           file->Commit(why);
}

std::string SameFileAs(const std::string& report, const std::vector<std::string>& others) {
    FileId target;
    const Handle handle = OpenToLookAt(platform::Utf8Path(report));
    const bool exists = handle.valid();
    // Devices and pipes are written, never replaced: NUL may be the report
    // and the log at once.
    if (exists && !RegularFileId(handle.get(), &target)) return {};
    for (const std::string& other : others) {
        const Handle otherHandle = OpenToLookAt(platform::Utf8Path(other));
        FileId id;
        if (exists && otherHandle.valid() && RegularFileId(otherHandle.get(), &id) && id == target) return other;
        // Two names of a file the run is yet to make.
        if (!exists && !otherHandle.valid() && SameResolvedName(report, other)) return other;
    }
    return {};
}

bool ClassifyReport(const std::string& path, ReportKind* kind, std::string* why) {
    const fs::path name = platform::Utf8Path(path);
    {
        const Handle handle = OpenToLookAt(name);
        if (handle.valid()) {
            BY_HANDLE_FILE_INFORMATION info{};
            if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
                *kind = ReportKind::Direct;
                return true;
            }
            if (GetFileInformationByHandle(handle.get(), &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                *why = "cannot write the report " + path + ": it is a folder";
                return false;
            }
            *kind = ReportKind::Replaced;
            return true;
        }
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        *why = Reason("report", path, error);
        return false;
    }
    // The name itself is there, but not what it leads to.
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
        *why = "cannot write the report " + path + ": it is a link to a file that does not exist";
        return false;
    }
    fs::path folder = name.parent_path();
    if (folder.empty()) folder = ".";
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *why = "cannot write the report " + path + ": its folder " + platform::Utf8Name(folder) + " does not exist";
        return false;
    }
    *kind = ReportKind::Replaced;
    return true;
}

std::unique_ptr<AppendLog> AppendLog::Open(const std::string& path, std::string* why) {
    Handle handle = OpenLog(path, why);
    if (!handle.valid()) return nullptr;
    const int fd = Descriptor(std::move(handle), path, why);
    if (fd < 0) return nullptr;
    return std::unique_ptr<AppendLog>(new AppendLog(fd, path));
}

AppendLog::~AppendLog() { _close(fd_); }

bool AppendLog::NamesOpenFileLocked() const {
    FileId open;
    // A device or a pipe is the reader's; it is never rotated.
    if (!RegularFileId(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), &open)) return true;
    const Handle named = OpenToLookAt(platform::Utf8Path(path_));
    FileId now;
    return named.valid() && RegularFileId(named.get(), &now) && now == open;
}

bool AppendLog::Append(const std::string& line, std::string* why) {
    const std::string text = line + "\n";
    std::lock_guard lock(mutex_);
    if (!NamesOpenFileLocked()) {
        // Rotated or removed since the last line: the path's file now, or
        // none, never the one that was there.
        Handle handle = OpenLog(path_, why);
        if (!handle.valid()) return false;
        const int fd = Descriptor(std::move(handle), path_, why);
        if (fd < 0) return false;
        _close(fd_);
        fd_ = fd;
    }
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    const DWORD error = WithAppendLock(file, [&] {
        DWORD failure = 0;
        WriteAll(file, text, &failure);
        return failure;
    });
    if (error == 0) return true;
    *why = "cannot write the log " + path_ + ": " + platform::ErrorText(error);
    return false;
}

}  // namespace kvxflash
