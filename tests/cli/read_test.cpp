// kvx-flash read end to end on the simulated bus: a read-out that write
// puts back byte for byte, what it leaves out and says so, and the file it
// never makes when the read did not end well or a file is in the way.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "dfulib/dfu_file.h"
#include "flash_rig.h"
#include "test_system.h"

namespace kvxflash::testing {
namespace {

using table_rows::PrintTo;

using ::testing::HasSubstr;

dfulib::DfuFile ReadContainer(const std::string& path) {
    dfulib::DfuFile file;
    std::string why;
    EXPECT_EQ(dfulib::ReadDfuFile(path, &file, &why), dfulib::DfuFileRead::kOk) << why;
    return file;
}

// Every byte of each memory of the demo device.
struct Memory {
    std::uint8_t alternate;
    std::uint32_t address;
    std::size_t size;
};
const std::vector<Memory> kMemories = {{0, kFlash, 1024 * 1024}, {1, kData, 256 * 1024}, {2, kFiles, 512 * 1024}};

std::vector<std::vector<std::uint8_t>> Contents(const SimDevice& device) {
    std::vector<std::vector<std::uint8_t>> all;
    for (const Memory& m : kMemories) all.push_back(device.ReadFlash(m.alternate, m.address, m.size).value());
    return all;
}

// Read out, changed, written back: the unit is as it was, every byte, and
// the file is a container another tool reads as we wrote it.
TEST(FlashRead, WriteTakesAReadOutBackByteForByte) {
    FlashRig rig;
    auto device = rig.Plug(Device("SN-R"), 1);
    ASSERT_TRUE(device->LoadFlash(0, kFlash + 0x100, Pattern(70000, 1)));
    ASSERT_TRUE(device->LoadFlash(1, kData + 4096 * 3 + 17, Pattern(9000, 2)));
    ASSERT_TRUE(device->LoadFlash(2, kFiles + 512 * 1024 - 100, Pattern(100, 3)));
    const auto before = Contents(*device);
    const std::string saved = rig.dir.Path("unit.dfu");

    ASSERT_EQ(rig.Run({"read", "-o", saved}), 0) << rig.err.str();
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-R ok"));
    EXPECT_THAT(rig.out.str(), HasSubstr("1835008 bytes read from 3 memories; saved in " + saved));
    EXPECT_EQ(device->Stats().erases + device->Stats().dataBlocks, 0u);

    const dfulib::DfuFile file = ReadContainer(saved);
    EXPECT_EQ(file.idVendor, 0x1209);
    EXPECT_EQ(file.idProduct, 0x2F00);
    EXPECT_EQ(file.bcdDevice, 0x2200);
    ASSERT_EQ(file.targets.size(), 3u);
    const std::vector<std::string> names = {"ostrel   ", "Data Flash  ", "File System "};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.targets[i].alternate, kMemories[i].alternate);
        EXPECT_TRUE(file.targets[i].named);
        EXPECT_EQ(file.targets[i].name, names[i]);
        ASSERT_EQ(file.targets[i].elements.size(), 1u);
        EXPECT_EQ(file.targets[i].elements[0].address, kMemories[i].address);
        EXPECT_EQ(file.targets[i].elements[0].data, before[i]);
    }

    for (const Memory& m : kMemories) ASSERT_TRUE(device->LoadFlash(m.alternate, m.address, Pattern(m.size, 9)));
    ASSERT_EQ(rig.Run({"write", saved}), 0) << rig.err.str();
    EXPECT_EQ(Contents(*device), before);

    // dfuse-pack (dfu-util) reads it as the container we meant.
    if (std::system("command -v dfuse-pack >/dev/null 2>&1") != 0) GTEST_SKIP() << "dfuse-pack is not installed";
    const std::string dump = rig.dir.Path("dump.txt");
    ASSERT_EQ(std::system(("cd " + rig.dir.Path("") + " && dfuse-pack -d " + saved + " > " + dump + " 2>&1").c_str()), 0);
    const std::string text = ReadText(dump);
    EXPECT_THAT(text, HasSubstr("targets: 3"));
    EXPECT_THAT(text, HasSubstr("alt setting: 1, name: \"b'Data Flash  '\""));
    EXPECT_THAT(text, HasSubstr("address: 0x90100000, size: 524288"));
    EXPECT_THAT(text, HasSubstr("usb: 1209:2f00, device: 0x2200"));
}

struct ReadCase {
    const char* name;
    std::vector<std::string> layouts;  // empty: the demo device's
    bool readProtected;
    std::vector<std::string> args;     // after read -o FILE
    int status;
    std::vector<std::string> says;     // on standard output
    // What the file holds: alternate, then address and size of each element.
    std::vector<std::pair<std::uint8_t, std::vector<std::pair<std::uint32_t, std::size_t>>>> targets;
};

class FlashReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FlashReadCases, ReadsWhatCanBePutBackAndNamesTheRest) {
    const ReadCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Device("SN-C");
    if (!c.layouts.empty()) {
        config.alternates.clear();
        for (const std::string& layout : c.layouts) config.alternates.push_back({layout, std::nullopt});
    }
    config.faults.readProtected = c.readProtected;
    auto device = rig.Plug(config, 1);
    const std::string saved = rig.dir.Path("out.dfu");
    std::vector<std::string> args = {"read", "-o", saved};
    args.insert(args.end(), c.args.begin(), c.args.end());

    EXPECT_EQ(rig.Run(args), c.status) << rig.err.str();
    for (const std::string& text : c.says) EXPECT_THAT(rig.out.str() + rig.err.str(), HasSubstr(text));
    EXPECT_EQ(device->Stats().erases + device->Stats().dataBlocks, 0u);
    if (c.targets.empty()) {
        EXPECT_FALSE(std::filesystem::exists(saved)) << "a file was made of a read that did not end well";
        // Nothing half-written is left beside it either.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.dir.Path("")), {}), 0);
        return;
    }
    const dfulib::DfuFile file = ReadContainer(saved);
    ASSERT_EQ(file.targets.size(), c.targets.size());
    for (std::size_t t = 0; t < c.targets.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(file.targets[t].alternate, c.targets[t].first);
        ASSERT_EQ(file.targets[t].elements.size(), c.targets[t].second.size());
        for (std::size_t e = 0; e < c.targets[t].second.size(); ++e) {
            const auto& [address, size] = c.targets[t].second[e];
            EXPECT_EQ(file.targets[t].elements[e].address, address);
            EXPECT_EQ(file.targets[t].elements[e].data,
                      device->ReadFlash(c.targets[t].first, address, size).value());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashReadCases,
    ::testing::Values(
        ReadCase{"ReadProtected", {}, true, {}, 1,
                 {"1-1 SN-C failed", "protected against reading", "kvx-flash unprotect"}, {}},
        // Readable but not writable: a write could not put it back, and
        // would refuse the file that held it.
        ReadCase{"ReadOnlySectorsAreLeftOut",
                 {"@Boot /0x08000000/02*016Ka,02*016Kg", "@Data /0x90000000/04*004Kg"}, false, {}, 0,
                 {"49152 bytes read from 2 memories", "left out: memory 0 (Boot): 0x08000000-0x08007FFF read-only"},
                 {{0, {{0x08008000, 32768}}}, {1, {{kData, 16384}}}}},
        ReadCase{"AnUnreadableMemoryIsLeftOut",
                 {"@Boot /0x08000000/02*016Kg", "@Secret /0x1FFF0000/01*001Kd"}, false, {}, 0,
                 {"32768 bytes read from 1 memory", "left out: memory 1 (Secret)", "not readable"},
                 {{0, {{kFlash, 32768}}}}},
        // Nothing to read is known from the memory map: refused, not failed.
        ReadCase{"NothingReadable", {"@Secret /0x1FFF0000/01*001Kd"}, false, {}, 2,
                 {"1-1 SN-C failed", "nothing can be read", "not readable"}, {}},
        ReadCase{"AltAndRange", {}, false, {"--alt", "2", "--range", "0x90100ff0:0x20"}, 0,
                 {"32 bytes read from 1 memory"}, {{2, {{kFiles + 0xFF0, 0x20}}}}},
        // A range across memories of one address space reads each one's part.
        ReadCase{"RangeAcrossSectorsOfSeveralKinds",
                 {"@Boot /0x08000000/01*016Ka,01*016Kg,01*016Kd,01*016Kg"}, false,
                 {"--range", "0x08003000:0xA000"}, 0,
                 {"20480 bytes read from 1 memory",
                  "0x08003000-0x08003FFF read-only", "0x08008000-0x0800BFFF not readable"},
                 {{0, {{0x08004000, 0x4000}, {0x0800C000, 0x1000}}}}},
        ReadCase{"RangeOutsideEveryMemory", {}, false, {"--range", "0x20000000:0x100"}, 2,
                 {"no memory of the device lies in the range"}, {}},
        ReadCase{"NoSuchAlternate", {}, false, {"--alt", "7"}, 2, {"no alternate setting 7 (it has 0, 1, 2)"}, {}}),
    CaseName());

// A file already there is never replaced, not even a dangling link: the
// device is not asked for anything.
TEST(FlashRead, NeverReplacesAFile) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "dangling link" : "file");
        FlashRig rig;
        auto device = rig.Plug(Device("SN-X"), 1);
        const std::string saved = rig.dir.Path("old.dfu");
        if (link) {
            if (!MakeSymlink(rig.dir.Path("nowhere"), saved)) GTEST_SKIP() << kNoSymlinks;
        } else {
            rig.dir.Write("old.dfu", {1, 2, 3});
        }
        EXPECT_EQ(rig.Run({"read", "-o", saved}), 2);
        EXPECT_THAT(rig.err.str(), HasSubstr(saved + " exists; a read-out never replaces a file"));
        EXPECT_EQ(device->Stats().dfuRequests, 0u);
        if (!link) {
            EXPECT_EQ(std::filesystem::file_size(saved), 3u);
        }
    }
}

// Ctrl-C during the read: the device is left in dfuIDLE and no file is made.
TEST(FlashRead, InterruptedMakesNoFile) {
    FlashRig rig(SimClock::Mode::Manual);
    auto device = rig.Plug(Device("SN-I"), 1);
    const std::string saved = rig.dir.Path("cut.dfu");
    auto run = std::async(std::launch::async, [&] { return rig.Run({"read", "-o", saved}); });
    std::uint64_t sleeps = 0;
    while (device->Stats().uploadBytes < 64 * 1024) {
        ASSERT_TRUE(rig.clock->WaitForSleeps(++sleeps));
        rig.clock->Advance(5000);
    }
    rig.env.wakeup->Interrupt();
    while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (rig.clock->WaitForSleeps(sleeps + 1, std::chrono::milliseconds(5))) {
            ++sleeps;
            rig.clock->Advance(5000);
        }
    }
    EXPECT_EQ(run.get(), 1);
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-I interrupted"));
    EXPECT_THAT(rig.out.str(), HasSubstr("nothing was saved"));
    EXPECT_EQ(device->State(), dfulib::kStateDfuIdle);
    EXPECT_LT(device->Stats().uploadBytes, 1835008u) << "every memory was read";
    EXPECT_FALSE(std::filesystem::exists(saved));
}

}  // namespace
}  // namespace kvxflash::testing
