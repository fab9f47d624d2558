// Helpers shared by the container, filter and image tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dfulib/crc32.h"
#include "dfulib/dfu_file.h"
#include "dfulib/library.h"
#include "dfulib/memory_layout.h"
#include "platform/utf8_path.h"

namespace dfulib::testing {

// Distinct, recognisable bytes: no two elements of a test share data by accident.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

inline ImageElement Element(std::uint32_t address, std::size_t size, std::uint8_t seed) {
    return ImageElement{address, Pattern(size, seed)};
}

inline void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFu);
}

inline std::uint32_t GetLe32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

// Rewrites the CRC after a deliberate change, so a later check is reached.
inline void FixCrc(std::vector<std::uint8_t>& bytes) {
    PutLe32(bytes, bytes.size() - 4, DfuCrc(std::span(bytes).first(bytes.size() - 4)));
}

// The flash of the devices in this field: 4 x 16 KB, 1 x 64 KB, 7 x 128 KB.
inline constexpr const char* kFlashLayout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";

inline std::vector<MemorySector> Sectors(const char* layout) {
    MemoryLayout parsed;
    std::string why;
    if (!ParseMemoryLayout(layout, &parsed, &why)) throw std::runtime_error(why);
    return parsed.sectors;
}

// A memory-map entry as DFUPRT_CreateMappingFromDevice makes one.
inline MemoryMap Entry(Library& library, const char* layout, std::uint8_t alternate) {
    MemoryLayout parsed;
    std::string why;
    if (!ParseMemoryLayout(layout, &parsed, &why)) throw std::runtime_error(why);
    MemoryMap entry{};
    entry.Reserved0 = alternate;
    parsed.name.copy(entry.Name, sizeof entry.Name - 1);
    entry.SectorCount = static_cast<std::uint32_t>(parsed.sectors.size());
    entry.Sectors = library.sectorTables().Add(parsed.sectors);
    return entry;
}

// A folder of its own per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("kvx_dfulib_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Names in UTF-8, as the programs take them.
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(path_ / platform::Utf8Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }
    std::string Path(const std::string& name) const { return platform::Utf8Name(path_ / platform::Utf8Path(name)); }

private:
    std::filesystem::path path_;
};

}  // namespace dfulib::testing
