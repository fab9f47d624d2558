// A file of this process's own in the system's folder for temporary files:
// made exclusively, under a name no one can have planted, holding the bytes
// given, and removed when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kvxflash {

class TemporaryFile {
public:
    // Null, with the reason ("No space left on device"), when it cannot be
    // made or written whole; nothing is left behind then.
    static std::unique_ptr<TemporaryFile> Write(std::span<const std::uint8_t> bytes, std::string* why);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // In UTF-8.
    const std::string& path() const { return path_; }

private:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    const std::string path_;
};

}  // namespace kvxflash
