/*
 * Opens a path with POSIX calls, lets only a regular file through, and returns an object that owns
 * the descriptor and reads forward from the file's start.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/input_file.h"

namespace platform {
namespace {

class PosixInputFile final : public InputFile {
public:
    PosixInputFile(int fd, std::uintmax_t size) : fd_(fd), size_(size) {}
    ~PosixInputFile() override { ::close(fd_); }
    // A copy would close the same descriptor twice, the second time perhaps after its number was
    // reused for another file.
    PosixInputFile(const PosixInputFile&) = delete;
    PosixInputFile& operator=(const PosixInputFile&) = delete;

    std::uintmax_t Size() const override { return size_; }
    std::ptrdiff_t Read(std::uint8_t* into, std::size_t size, std::string* why) override {
        for (;;) {
            const ssize_t n = ::read(fd_, into, size);
            if (n >= 0) return n;
            // The signal came before any byte was read, so the same read can simply be repeated.
            if (errno == EINTR) continue;
            *why = std::string("read: ") + std::strerror(errno);
            return -1;
        }
    }

private:
    const int fd_;
    const std::uintmax_t size_;
};

}  // namespace

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, std::string* why) {
    // Opened without blocking: a FIFO without a writer would wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    // On failure errno is turned into text before close, which may overwrite it.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // open follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(info.st_mode)) {
        *why = "cannot open: not a regular file";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixInputFile>(fd, static_cast<std::uintmax_t>(info.st_size));
}

}  // namespace platform
