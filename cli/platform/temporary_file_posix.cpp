/*
 * Writes the bytes to a newly made file, closes it, and hands back an object that keeps only the
 * path, which its destructor unlinks.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/platform/temporary_file.h"

namespace kvxflash {

std::unique_ptr<TemporaryFile> TemporaryFile::Write(std::span<const std::uint8_t> bytes, std::string* why) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "kvx-flash-raw-XXXXXX").string();
    // Replaces the X's in place, so pattern is the file's real name afterwards.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        // May take fewer bytes than asked: if 4 of 10 go, the next call starts at byte 4 with 6
        // left.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close; an earlier error is kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(pattern.c_str());
        *why = std::strerror(error);
        return nullptr;
    }
    return std::unique_ptr<TemporaryFile>(new TemporaryFile(pattern));
}

TemporaryFile::~TemporaryFile() { ::unlink(path_.c_str()); }

}  // namespace kvxflash
