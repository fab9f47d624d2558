// Devices that behave worst, written through kvx-flash: each ends with the
// result and exit status that are true of its memory, which a verify after
// the device's next power-up confirms.
#include <gmock/gmock.h>

#include "flash_rig.h"

namespace kvxflash::testing {
namespace {

using ::testing::HasSubstr;

// Sector 0 (16 KiB), whole.
constexpr std::size_t kImage = 16 * 1024;
constexpr std::uint8_t kSeed = 33;

struct FaultCase {
    const char* name;
    std::function<void(SimConfig&)> configure;
    // What happens to the device before the run (a run of its own, say).
    std::function<void(FlashRig&, const std::shared_ptr<SimDevice>&, const std::string& file)> before;
    std::vector<std::string> options;  // of write
    int status;
    std::vector<std::string> says;  // on standard output
    const char* diagnosed;          // on standard error (-v), or nullptr
    std::size_t erased;             // sector erases in the run
    int afterPowerUp;               // the exit status of a verify after the next power-up
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FlashFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FlashFaults, EndWithTheTrueResult) {
    const FaultCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Device("SN-W");
    if (c.configure) c.configure(config);
    auto device = rig.Plug(config, 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, kImage, kSeed}}));
    if (c.before) c.before(rig, device, file);
    device->ClearLog();
    rig.out.str("");
    rig.err.str("");

    std::vector<std::string> args{"-v", "write"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file);
    EXPECT_EQ(rig.Run(args), c.status) << rig.out.str() << rig.err.str();
    for (const std::string& text : c.says) EXPECT_THAT(rig.out.str(), HasSubstr(text));
    if (c.diagnosed) {
        EXPECT_THAT(rig.err.str(), HasSubstr(c.diagnosed));
    }
    EXPECT_EQ(device->ErasedSectors().size(), c.erased);

    rig.bus->Unplug(rig.bus->Interfaces().at(0).path);
    rig.Plug(device, 1);
    EXPECT_EQ(rig.Run({"verify", file}), c.afterPowerUp) << rig.out.str();
}

// The first run erases sector 0 and is cut there: the sector reads 0xFF.
void CutErase(FlashRig& rig, const std::shared_ptr<SimDevice>& device, const std::string& file) {
    dfulib::sim::SimFaults cut;
    cut.cutEraseAt = 1;
    device->SetFaults(cut);
    ASSERT_EQ(rig.Run({"write", file}), 1);
    ASSERT_FALSE(device->Plugged());
    device->SetFaults({});
    rig.Plug(device, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashFaults,
    ::testing::Values(
        // Sector 0 holds the image's first half, the rest is blank; the
        // loader erases the first KiB at its first write into the sector.
        FaultCase{"HeldBlockDisturbed",
                  [](SimConfig& s) {
                      s.faults.disturbAddress = kFlash;
                      s.faults.disturbBytes = 1024;
                  },
                  [](FlashRig&, const std::shared_ptr<SimDevice>& d, const std::string&) {
                      std::vector<std::uint8_t> half = Pattern(kImage, kSeed);
                      std::fill(half.begin() + kImage / 2, half.end(), std::uint8_t{0xFF});
                      ASSERT_TRUE(d->LoadFlash(0, kFlash, half));
                  },
                  {}, 1, {"1-1 SN-W failed ", "verification failed at 0x08000000: expected 0x"}, nullptr, 0, 1},
        // Reads past what the device reads stall with errADDRESS: not read
        // protection. Written, erased first since it cannot be read first,
        // and not verified.
        FaultCase{"ReadAddressError",
                  [](SimConfig& s) {
                      s.faults.readStallStatus = dfulib::kStatusErrAddress;
                      s.faults.readStallFrom = kFlash;
                  },
                  {}, {}, 1,
                  {"1-1 SN-W unverified ", "not verified: the device stalled the read of 0x08000000 with "
                                           "STATUS_errADDRESS in state dfuERROR"},
                  "the sectors left are erased because they cannot be read first: the device stalled the read of "
                  "0x08000000 with STATUS_errADDRESS",
                  1, 1},
        // A stall the device clears and then answers: read on, verified.
        FaultCase{"ReadStalledOnce",
                  [](SimConfig& s) {
                      s.faults.readStallStatus = dfulib::kStatusErrStalledPkt;
                      s.faults.readStallFrom = kFlash;
                      s.faults.readStallOnce = true;
                  },
                  {}, {}, 0, {"1-1 SN-W ok ", "16384 verified; 1 sectors erased"},
                  "the device stalled the read of 0x08000000 (STATUS_errSTALLEDPKT in state dfuERROR) and answered "
                  "once the error was cleared",
                  1, 0},
        FaultCase{"ReadProtected", [](SimConfig& s) { s.faults.readProtected = true; }, {}, {}, 1,
                  {"1-1 SN-W failed ", "protected against reading"}, nullptr, 0, 1},
        // The sector whose erase was cut reads blank and is written without
        // an erase: the run cannot know, and its cells lose a bit at the
        // next power-up.
        FaultCase{"AfterACutErase", {}, CutErase, {}, 0, {"1-1 SN-W ok ", "0 sectors erased, 0 unchanged, 1 found blank"},
                  nullptr, 0, 1},
        FaultCase{"AfterACutEraseAlwaysErasing", {}, CutErase, {"--always-erase"}, 0,
                  {"1-1 SN-W ok ", "16384 verified; 1 sectors erased, 0 unchanged\n"}, nullptr, 1, 0}),
    CaseName());

}  // namespace
}  // namespace kvxflash::testing
