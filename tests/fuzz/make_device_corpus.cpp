// Writes the seed corpus of fuzz_device: a sound device and a few hostile
// ones, in the script format of device_script.h.
//
//   make_device_corpus tests/fuzz/corpus/device
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "device_script.h"

namespace {

using dfulib::fuzz::Answer;
using dfulib::fuzz::AnswerByte;
using dfulib::fuzz::ScriptWriter;

// Descriptor reads of discovery before the first pass: the listing's device,
// configuration, three strings and one layout string; the window's device
// and configuration descriptors; the memory map's configuration and layout.
constexpr int kDiscoveryReads = 10;
// A pass's configuration read, CLAIM and SET_INTERFACE.
constexpr int kPassOpening = 3;

std::vector<std::uint8_t> StringDescriptor(std::string_view text) {
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
    return d;
}

struct Device {
    std::uint16_t transferSize = 2048;
    std::uint16_t version = 0x011A;
    std::uint8_t attributes = 0x0B;
    std::string layout = "@Flash /0x08000000/04*016Kg,01*064Kg";
    std::uint8_t limit = 0;  // index into kLimits
    std::uint16_t imageLength = 9000;
};

ScriptWriter Head(const Device& d) {
    ScriptWriter w;
    w.U8(d.limit).U16(static_cast<std::uint16_t>(d.imageLength - 1));
    w.Blob(std::vector<std::uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x00, 0x2F, 0x00, 0x22, 1, 2, 3, 1});
    std::vector<std::uint8_t> config{9, 2, 27, 0, 1, 1, 0, 0x80, 50};
    config.insert(config.end(), {9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, 4});
    config.insert(config.end(), {9, 0x21, d.attributes, 255, 0, static_cast<std::uint8_t>(d.transferSize),
                                 static_cast<std::uint8_t>(d.transferSize >> 8), static_cast<std::uint8_t>(d.version),
                                 static_cast<std::uint8_t>(d.version >> 8)});
    w.Blob(config);
    w.U8(4);
    w.U8(1).Blob(StringDescriptor("kvx simulator"));
    w.U8(2).Blob(StringDescriptor("DFU in FS Mode"));
    w.U8(3).Blob(StringDescriptor("000000000001"));
    w.U8(4).Blob(StringDescriptor(d.layout));
    return w;
}

ScriptWriter& Sound(ScriptWriter& w, int requests) {
    for (int i = 0; i < requests; ++i) w.U8(AnswerByte(Answer::Sound));
    return w;
}

ScriptWriter& Status(ScriptWriter& w, std::uint8_t status, std::uint32_t pollMs, std::uint8_t state) {
    w.U8(AnswerByte(Answer::Custom));
    return w.Bytes(std::vector<std::uint8_t>{status, static_cast<std::uint8_t>(pollMs),
                                             static_cast<std::uint8_t>(pollMs >> 8),
                                             static_cast<std::uint8_t>(pollMs >> 16), state, 0});
}

bool Save(const std::string& dir, const char* name, const ScriptWriter& w) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    ok &= Save(dir, "sound", Head(Device{}));
    ok &= Save(dir, "transfer_size_65535", Head(Device{.transferSize = 65535}));
    ok &= Save(dir, "backend_carries_256", Head(Device{.limit = 1}));
    ok &= Save(dir, "version_011b", Head(Device{.version = 0x011B}));
    ok &= Save(dir, "garbage_layout", Head(Device{.layout = "@Flash /0x08000000/9999*999Mg,/0xFFFFFFFF/1*1Kg"}));
    ok &= Save(dir, "huge_sector", Head(Device{.layout = "@Flash /0x00000000/01*3000Mg"}));
    ok &= Save(dir, "several_blocks_of_layout",
               Head(Device{.layout = "@Flash/0x08000000/02*001Ka,02*001Kg/0x20000000/01*016Kg", .imageLength = 1500}));

    // The first GETSTATUS of the erase pass's first request says busy, for
    // as long as the device is asked.
    ScriptWriter busy = Head(Device{});
    Sound(busy, kDiscoveryReads + kPassOpening + 2);
    for (int i = 0; i < 40; ++i) Status(busy, 0, i % 2 ? 0 : 0xFFFFFF, 4);
    ok &= Save(dir, "busy_forever", busy);

    // The first request's status is an error: errTARGET in dfuERROR.
    ScriptWriter error = Head(Device{});
    Sound(error, kDiscoveryReads + kPassOpening + 2);
    Status(error, 1, 0, 10);
    ok &= Save(dir, "error_status", error);

    // Uploads cut short, stalls and a device in a state outside DFU.
    ScriptWriter hostile = Head(Device{});
    Sound(hostile, kDiscoveryReads + kPassOpening + 6);
    hostile.U8(AnswerByte(Answer::Short)).U8(17).Bytes(std::vector<std::uint8_t>(17, 0xA5));
    hostile.U8(AnswerByte(Answer::UsbFailure, 0));
    Status(hostile, 0, 0, 0);
    hostile.U8(AnswerByte(Answer::Custom)).Blob(std::vector<std::uint8_t>{9, 2, 0xFF, 0xFF});
    ok &= Save(dir, "short_and_stalled", hostile);

    return ok ? 0 : 1;
}
