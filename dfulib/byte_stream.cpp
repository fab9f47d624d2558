#include "dfulib/byte_stream.h"

#include <algorithm>
#include <cstring>

#include "dfulib/crc32.h"
#include "platform/input_file.h"

namespace dfulib {
namespace {

class FileReader final : public ByteReader {
public:
    FileReader(std::unique_ptr<platform::InputFile> file, std::string path, std::uint64_t size)
        : file_(std::move(file)), path_(std::move(path)), left_(size) {}

    bool Read(std::span<std::uint8_t> out, std::string* why) override {
        if (out.size() > left_) {
            *why = path_ + ": asked for bytes past the image";
            return false;
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const std::ptrdiff_t n = file_->Read(out.data() + done, out.size() - done, why);
            if (n < 0) {
                *why = path_ + ": " + *why;
                return false;
            }
            if (n == 0) {
                *why = path_ + " is shorter than when it was checked: it changed during the run";
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        left_ -= out.size();
        return true;
    }

private:
    std::unique_ptr<platform::InputFile> file_;
    const std::string path_;
    std::uint64_t left_;
};

class FileSource final : public ByteSource {
public:
    FileSource(std::string path, std::uint64_t size, std::optional<std::uint32_t> crc)
        : path_(std::move(path)), size_(size), crc_(crc) {}

    std::uint64_t Size() const override { return size_; }
    std::optional<std::uint32_t> Crc() const override { return crc_; }
    std::unique_ptr<ByteReader> Open(std::string* why) const override {
        std::unique_ptr<platform::InputFile> file = platform::InputFile::Open(path_, why);
        if (!file) {
            *why = path_ + ": " + *why;
            return nullptr;
        }
        if (file->Size() < size_) {
            *why = path_ + " is shorter than when it was checked: it changed during the run";
            return nullptr;
        }
        return std::make_unique<FileReader>(std::move(file), path_, size_);
    }

private:
    const std::string path_;
    const std::uint64_t size_;
    const std::optional<std::uint32_t> crc_;
};

class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool Read(std::span<std::uint8_t> out, std::string* why) override {
        if (out.size() > bytes_.size() - at_) {
            *why = "asked for bytes past the image";
            return false;
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
        at_ += out.size();
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), crc_(DfuCrc(bytes_)) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    std::optional<std::uint32_t> Crc() const override { return crc_; }
    std::unique_ptr<ByteReader> Open(std::string*) const override { return std::make_unique<MemoryReader>(bytes_); }

private:
    const std::vector<std::uint8_t> bytes_;
    const std::uint32_t crc_;
};

}  // namespace

std::shared_ptr<const ByteSource> FileBytes(std::string path, std::uint64_t size, std::optional<std::uint32_t> crc) {
    return std::make_shared<FileSource>(std::move(path), size, crc);
}

std::shared_ptr<const ByteSource> MemoryBytes(std::vector<std::uint8_t> bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}

}  // namespace dfulib
