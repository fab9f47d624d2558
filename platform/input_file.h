// A regular file opened for reading by its UTF-8 name (utf8_path.h), and
// judged on what was opened rather than on the name: a FIFO, a device or a
// folder put in the file's place is refused, however late it appears, and
// never blocks the caller. The file is open while the object lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class InputFile {
public:
    // Null, with the sentence ("cannot open: No such file or directory",
    // "cannot open: not a regular file"), when it cannot be read.
    static std::unique_ptr<InputFile> Open(const std::string& path, std::string* why);
    virtual ~InputFile() = default;

    // Its size when it was opened.
    virtual std::uintmax_t Size() const = 0;
    // Reads up to `size` bytes: how many, 0 at the end, or -1 with the
    // sentence ("read: ...").
    virtual std::ptrdiff_t Read(std::uint8_t* into, std::size_t size, std::string* why) = 0;
};

}  // namespace platform
