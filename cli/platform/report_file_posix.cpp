#include "cli/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "dfulib/ascii_text.h"

namespace kvxflash {
namespace {

namespace fs = std::filesystem;

std::string Reason(const std::string& what, const std::string& path, int error) {
    return "cannot write the " + what + " " + path + ": " + std::strerror(error);
}

// Writes all of `text`; false with errno set on a failure.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A FIFO without a reader would block the open for good: opened without
// waiting, then written with waiting.
int OpenForWriting(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool WriteReportDirect(const std::string& path, const std::string& text, std::string* why) {
    const int fd = OpenForWriting(path, 0);
    if (fd < 0) {
        *why = Reason("report", path, errno);
        return false;
    }
    const bool ok = WriteAll(fd, text);
    const int error = errno;
    ::close(fd);
    if (!ok) *why = Reason("report", path, error);
    return ok;
}

namespace {

// ".NAME.kvx-UNIQUE" beside `target`: a name no one can have planted, made
// with O_EXCL so an existing file or link is never opened.
int CreateTemporary(const fs::path& target, std::string* temporary) {
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint64_t unique = counter.fetch_add(0x9E3779B97F4A7C15ull) ^ static_cast<std::uint64_t>(::getpid());
        *temporary = (target.parent_path() / ("." + target.filename().string() + ".kvx-" +
                                              ascii::Hex(unique, 16, ascii::Digits::Lower)))
                         .string();
        const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes `bytes` into a new temporary file beside `target`, whole and on
// disk, so that the rename or link that follows never shows a part-written
// file: 0, or the errno of the failure (the temporary file is then gone).
int WriteTemporary(const fs::path& target, std::string_view bytes, std::string* temporary) {
    const int fd = CreateTemporary(target, temporary);
    if (fd < 0) return errno;
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) return 0;
    ::unlink(temporary->c_str());
    return error;
}

}  // namespace

bool WriteReportReplacing(const std::string& path, const std::string& text, std::string* why) {
    fs::path target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        target = fs::canonical(path, ec);
        if (ec) {
            *why = "cannot write the report " + path + ": " + ec.message();
            return false;
        }
    }
    if (target.parent_path().empty()) target = fs::path(".") / target;
    std::string temporary;
    int error = WriteTemporary(target, text, &temporary);
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
    }
    if (error != 0) *why = Reason("report", path, error);
    return error == 0;
}

namespace {

// `path` with its folder resolved (links, "." and ".."), for telling two
// spellings of a name that does not exist yet apart.
fs::path Resolved(const std::string& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) resolved = fs::absolute(path, ec).lexically_normal();
    return resolved;
}

fs::path Beside(const std::string& path) {
    fs::path target = path;
    if (target.parent_path().empty()) target = fs::path(".") / target;
    return target;
}

}  // namespace

bool CheckNewFile(const std::string& path, std::string* why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        *why = path + " exists; a read-out never replaces a file (choose another name)";
        return false;
    }
    const std::string folder = Beside(path).parent_path().string();
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

struct NewFile::Held {
    std::string path;
    std::string temporary;
    int fd = -1;
    bool committed = false;
};

std::unique_ptr<NewFile> NewFile::Create(const std::string& path, std::string* why) {
    auto held = std::make_unique<Held>();
    held->path = path;
    held->fd = CreateTemporary(Beside(path), &held->temporary);
    if (held->fd < 0) {
        *why = "cannot make " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<NewFile>(new NewFile(std::move(held)));
}

NewFile::NewFile(std::unique_ptr<Held> held) : held_(std::move(held)) {}

NewFile::~NewFile() {
    if (held_->fd >= 0) ::close(held_->fd);
    if (!held_->committed) ::unlink(held_->temporary.c_str());
}

bool NewFile::Write(std::span<const std::uint8_t> bytes, std::string* why) {
    if (WriteAll(held_->fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return true;
    *why = "cannot make " + held_->path + ": " + std::strerror(errno);
    return false;
}

bool NewFile::Commit(std::string* why) {
    int error = ::fsync(held_->fd) == 0 ? 0 : errno;
    if (::close(held_->fd) != 0 && error == 0) error = errno;
    held_->fd = -1;
    // Both refuse an existing name, where rename() would replace it; not
    // every file system takes the first.
    if (error == 0 && ::renameat2(AT_FDCWD, held_->temporary.c_str(), AT_FDCWD, held_->path.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        if (error == EINVAL || error == ENOSYS) error = ::link(held_->temporary.c_str(), held_->path.c_str()) == 0 ? 0 : errno;
    } else if (error == 0) {
        held_->committed = true;  // renamed: nothing is left to remove
    }
    if (error != 0)
        *why = error == EEXIST ? held_->path + " was made by someone else while the device was read; it is left as it is"
                               : "cannot make " + held_->path + ": " + std::strerror(error);
    return error == 0;
}

bool WriteNewFile(const std::string& path, std::string_view bytes, std::string* why) {
    const std::unique_ptr<NewFile> file = NewFile::Create(path, why);
    return file && file->Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), why) &&
           file->Commit(why);
}

std::string SameFileAs(const std::string& report, const std::vector<std::string>& others) {
    struct stat target {};
    const bool exists = ::stat(report.c_str(), &target) == 0;
    // Devices and pipes are written, never replaced: /dev/null may be the
    // report and the log at once.
    if (exists && !S_ISREG(target.st_mode)) return {};
    for (const std::string& other : others) {
        struct stat st {};
        const bool otherExists = ::stat(other.c_str(), &st) == 0;
        if (exists && otherExists && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return other;
        // Two names of a file the run is yet to make.
        if (!exists && !otherExists && Resolved(report) == Resolved(other)) return other;
    }
    return {};
}

bool ClassifyReport(const std::string& path, ReportKind* kind, std::string* why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *why = "cannot write the report " + path + ": it is a folder";
            return false;
        }
        *kind = S_ISREG(st.st_mode) ? ReportKind::Replaced : ReportKind::Direct;
        return true;
    }
    if (errno != ENOENT) {
        *why = Reason("report", path, errno);
        return false;
    }
    if (::lstat(path.c_str(), &st) == 0) {
        *why = "cannot write the report " + path + ": it is a link to a file that does not exist";
        return false;
    }
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "cannot write the report " + path + ": its folder " + folder.string() + " does not exist";
        return false;
    }
    *kind = ReportKind::Replaced;
    return true;
}

namespace {

// The log at `path` opened for appending, its incomplete last line ended;
// -1 with the sentence.
int OpenLog(const std::string& path, std::string* why) {
    int fd = OpenForWriting(path, O_APPEND);
    if (fd < 0 && errno == ENOENT) {
        fd = OpenForWriting(path, O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW);
        if (fd < 0 && (errno == EEXIST || errno == ELOOP)) {
            *why = "cannot open the log " + path + ": it is a link to a file that does not exist, and the log is "
                   "not made through a link";
            return -1;
        }
    }
    if (fd < 0) {
        *why = "cannot open the log " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // The descriptor only writes: the last byte is read through another.
        char last = '\n';
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat same {};
        if (reader >= 0 && ::fstat(reader, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino &&
            ::pread(reader, &last, 1, st.st_size - 1) != 1)
            last = '\n';
        if (reader >= 0) ::close(reader);
        if (last != '\n' && !WriteAll(fd, "\n")) {
            *why = "cannot write the log " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

std::unique_ptr<AppendLog> AppendLog::Open(const std::string& path, std::string* why) {
    const int fd = OpenLog(path, why);
    if (fd < 0) return nullptr;
    return std::unique_ptr<AppendLog>(new AppendLog(fd, path));
}

AppendLog::~AppendLog() { ::close(fd_); }

bool AppendLog::NamesOpenFileLocked() const {
    struct stat open {};
    struct stat named {};
    if (::fstat(fd_, &open) != 0) return false;
    // A FIFO or a device is the reader's; it is never rotated.
    if (!S_ISREG(open.st_mode)) return true;
    return ::stat(path_.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool AppendLog::Append(const std::string& line, std::string* why) {
    const std::string text = line + "\n";
    std::lock_guard lock(mutex_);
    if (!NamesOpenFileLocked()) {
        // Rotated or removed since the last line: the path's file now, or
        // none, never the one that was there.
        const int fd = OpenLog(path_, why);
        if (fd < 0) return false;
        ::close(fd_);
        fd_ = fd;
    }
    if (WriteAll(fd_, text)) return true;
    *why = "cannot write the log " + path_ + ": " + std::strerror(errno);
    return false;
}

}  // namespace kvxflash
