// kvx-flash with units that run their application: switched into DFU mode,
// found again (never a unit that was there already), and written; and units
// asked to start their firmware that come straight back in DFU mode.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "flash_rig.h"
#include "support/table_rows.h"

namespace kvxflash::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using table_rows::PrintTo;
using dfulib::sim::SimMode;
using dfulib::sim::SimStart;

// A plain gadget with one small partition, running its application.
SimConfig Unit(const std::string& serial) {
    SimConfig config = SimConfig::Plain();
    config.serial = serial;
    config.partitions = {{"boot", 64 * 1024}};
    config.startMode = SimMode::Runtime;
    return config;
}

struct SwitchCase {
    const char* name;
    std::function<void(SimConfig&)> configure;
    int status;
    const char* says;
    std::size_t resets;  // sent after DETACH
};

class FlashRuntime : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(FlashRuntime, SwitchesTheUnitIntoDfuModeAndWritesItThere) {
    const SwitchCase& c = GetParam();
    FlashRig rig;
    SimConfig config = Unit("SN-R");
    c.configure(config);
    auto unit = rig.Plug(config, 1);
    const std::string file = rig.dir.Write("boot.bin", Pattern(5000, 3));
    const std::string json = rig.dir.Path("r.json");
    EXPECT_EQ(rig.Run({"write", "--switch-timeout", "2", "--json", json, file + "@boot"}), c.status)
        << rig.out.str() << rig.err.str();
    EXPECT_THAT(rig.out.str(), HasSubstr(c.says));
    EXPECT_EQ(CountRequests(*unit, "RESET"), c.resets);
    const bool written = c.status == 0;
    const auto held = unit->ReadPartition(0, 0, 5000);
    EXPECT_EQ(held && *held == Pattern(5000, 3), written);
    if (!written) return;
    EXPECT_EQ(CountRequests(*unit, "DETACH 255"), 1u);  // its own wDetachTimeOut
    const nlohmann::json report = FlashRig::ReadJson(json);
    EXPECT_EQ(report["devices"][0]["switched_from"]["pid"], "2f01");
    EXPECT_EQ(report["devices"][0]["pid"], "2f00");
}

INSTANTIATE_TEST_SUITE_P(
    Units, FlashRuntime,
    ::testing::Values(
        SwitchCase{"BackAtItsPort", [](SimConfig&) {}, 0, "switched into DFU mode from 1209:2f01", 1},
        // It leaves by itself: no reset is sent.
        SwitchCase{"DetachesByItself", [](SimConfig& c) { c.attributes |= dfulib::kAttrWillDetach; }, 0, "ok", 0},
        SwitchCase{"StallsGetStatus", [](SimConfig& c) { c.runtime.statusStalls = true; }, 0, "ok", 1},
        // Found again by its serial.
        SwitchCase{"BackAtAnotherPort", [](SimConfig& c) { c.runtime.returnPorts = {5}; }, 0, "ok", 1},
        SwitchCase{"Slow", [](SimConfig& c) { c.runtime.returnMs = 1500; }, 0, "after 1.5 s", 1},
        SwitchCase{"NeverBack", [](SimConfig& c) { c.runtime.returnMs.reset(); }, 1,
                   "did not come back in DFU mode within 2.0 s", 1},
        SwitchCase{"RefusesDetach", [](SimConfig& c) { c.runtime.refusesDetach = true; }, 1,
                   "the device refused DETACH", 0}),
    table_rows::ByName());

// A unit of the extended protocol switched the same way, and its container
// written by address.
TEST(FlashRuntimeKinds, AnExtendedUnitIsWrittenByAddressOnceInDfuMode) {
    FlashRig rig;
    SimConfig config = Device("SN-X");
    config.startMode = SimMode::Runtime;
    auto unit = rig.Plug(config, 1);
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 6000, 2}}));
    ASSERT_EQ(rig.Run({"write", file}), 0) << rig.out.str() << rig.err.str();
    EXPECT_TRUE(Holds(*unit, 0, kFlash, 6000, 2));
    EXPECT_EQ(rig.Run({"verify", file}), 0) << rig.out.str();  // in DFU mode now: no second switch
}

// Two units, one in DFU mode already: each is written once, and the one
// that comes back from its application at another port without a serial is
// not mistaken for the one that was there.
TEST(FlashRuntimeKinds, AUnitAlreadyInDfuModeIsNeverTakenForTheOneSwitched) {
    FlashRig rig;
    SimConfig runtime = Unit("");
    runtime.runtime.returnPorts = {3};  // moved, and no serial to know it by
    rig.Plug(runtime, 1);
    SimConfig inDfu = Unit("SN-D");
    inDfu.startMode = SimMode::Dfu;
    auto there = rig.Plug(inDfu, 2);
    const std::string file = rig.dir.Write("boot.bin", Pattern(5000, 3));
    EXPECT_EQ(rig.Run({"write", "--all", "--switch-timeout", "1", file + "@boot"}), 1) << rig.out.str();
    EXPECT_THAT(rig.out.str(), HasSubstr("did not come back in DFU mode"));
    EXPECT_EQ(there->Stats().manifestations, 1u);  // written once, by its own run
}

// --wait --all: the unit's DFU-mode face is its own run's, not a new
// arrival; the next unit plugged in is.
TEST(FlashRuntimeWait, TheSwitchedUnitIsWrittenOnceBesideTheOthers) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::milliseconds(5);
    const std::string file = rig.dir.Write("boot.bin", Pattern(5000, 3));
    auto unit = rig.Plug(Unit("SN-A"), 1);
    SimConfig inDfu = Unit("SN-B");
    inDfu.startMode = SimMode::Dfu;
    auto waiting = rig.Plug(inDfu, 2);
    auto later = rig.Make([] {
        SimConfig c = Unit("SN-C");
        c.startMode = SimMode::Dfu;
        return c;
    }());
    auto run = std::async(std::launch::async,
                          [&] { return rig.Run({"write", "--wait", "--all", "--count", "3", file + "@boot"}); });
    ASSERT_TRUE(rig.WaitForDone(2));
    rig.Plug(later, 3);
    ASSERT_TRUE(rig.WaitForDone(3));
    EXPECT_EQ(run.get(), 0) << rig.out.str() << rig.err.str();
    std::multiset<std::string> serials;
    for (const DeviceReport& r : rig.Done()) serials.insert(r.serial);
    EXPECT_EQ(serials, (std::multiset<std::string>{"SN-A", "SN-B", "SN-C"}));
    for (const auto& device : {unit, waiting, later}) EXPECT_EQ(device->Stats().manifestations, 1u);
}

// Where the system cannot reset a port (WinUSB), the person is asked to
// re-plug the unit, and the result says so when it did not come.
TEST(FlashRuntimeKinds, WithoutAPortResetThePersonIsAskedToReplugTheUnit) {
    FlashRig rig;
    std::static_pointer_cast<dfulib::sim::SimBackend>(rig.env.backend)->SetCanResetPort(false);
    auto unit = rig.Plug(Unit("SN-W"), 1);
    const std::string file = rig.dir.Write("boot.bin", Pattern(5000, 3));
    EXPECT_EQ(rig.Run({"-v", "write", "--switch-timeout", "1", file + "@boot"}), 1);
    EXPECT_THAT(rig.err.str(), HasSubstr("re-plug the unit"));
    EXPECT_THAT(rig.out.str(), HasSubstr("this system cannot reset the USB port (WinUSB): re-plug the unit within 1.0 s"));
    EXPECT_EQ(CountRequests(*unit, "RESET"), 0u);
}

TEST(FlashDetach, SwitchesOnlyTheUnitsRunningTheirApplication) {
    FlashRig rig;
    auto unit = rig.Plug(Unit("SN-A"), 1);
    SimConfig inDfu = Unit("SN-B");
    inDfu.startMode = SimMode::Dfu;
    auto there = rig.Plug(inDfu, 2);
    EXPECT_EQ(rig.Run({"detach", "--all"}), 0) << rig.out.str() << rig.err.str();
    EXPECT_THAT(rig.out.str(), HasSubstr("1-1 SN-A ok "));
    EXPECT_THAT(rig.out.str(), HasSubstr("in DFU mode at 1-1 as 1209:2f00 (was 1209:2f01)"));
    EXPECT_THAT(rig.out.str(), HasSubstr("1-2 SN-B ok 0.0 s: in DFU mode already, as 1209:2f00; nothing sent"));
    EXPECT_EQ(unit->Mode(), SimMode::Dfu);
    EXPECT_EQ(there->Stats().dfuRequests, 0u);

    FlashRig never;
    SimConfig stuck = Unit("SN-N");
    stuck.runtime.refusesDetach = true;
    never.Plug(stuck, 1);
    EXPECT_EQ(never.Run({"detach"}), 1);
    EXPECT_THAT(never.out.str(), HasSubstr("1-1 SN-N failed"));
}

TEST(FlashListKinds, EachDeviceSaysItsModeAndWhatItsAlternatesAre) {
    FlashRig rig;
    rig.Plug(Unit("SN-A"), 1);
    SimConfig plain = Unit("SN-B");
    plain.startMode = SimMode::Dfu;
    plain.functionalLength = 7;
    rig.Plug(plain, 2);
    ASSERT_EQ(rig.Run({"list"}), 0);
    const std::string out = rig.out.str();
    EXPECT_THAT(out, HasSubstr("1-1 SN-A\n  id         1209:2f01"));
    EXPECT_THAT(out, HasSubstr("  mode       run-time: running its application; DETACH switches it into DFU mode\n"));
    EXPECT_THAT(out, HasSubstr("  mode       DFU mode, plain DFU (partitions)\n"));
    EXPECT_THAT(out, HasSubstr("version 0x0100 (DFU 1.0), interface 0"));
    EXPECT_THAT(out, HasSubstr("  alt 0      partition boot\n"));
    ASSERT_EQ(rig.Run({"list", "--json"}), 0);
    const auto json = nlohmann::json::parse(rig.out.str().substr(out.size()));
    ASSERT_EQ(json.size(), 2u);
    const auto& runtime = json[0]["location"] == "1-1" ? json[0] : json[1];
    const auto& dfuMode = json[0]["location"] == "1-1" ? json[1] : json[0];
    EXPECT_EQ(runtime["mode"], "runtime");
    EXPECT_EQ(dfuMode["mode"], "dfu");
    EXPECT_EQ(dfuMode["kind"], "plain");
    EXPECT_EQ(dfuMode["functional_length"], 7);
    EXPECT_EQ(dfuMode["alternates"][0]["name"], "boot");
    EXPECT_EQ(dfuMode["alternates"][0]["partition"], true);
}

// The leave request taken, the unit comes straight back in DFU mode: not
// started, and not written again by --wait.
TEST(FlashStart, AUnitBackInDfuModeIsNotStartedAndNotWrittenAgain) {
    FlashRig rig;
    rig.env.rescanPeriod = std::chrono::milliseconds(5);
    SimConfig config = Device("SN-L");
    config.start = SimStart::BackInDfu;
    config.startMs = 200;
    auto device = rig.Plug(config, 1);
    auto next = rig.Make(Device("SN-M"));
    const std::string file = rig.dir.Write("f.dfu", Container({{0, kFlash, 4096, 1}}));
    auto run = std::async(std::launch::async,
                          [&] { return rig.Run({"write", "--wait", "--leave", "--count", "2", file}); });
    ASSERT_TRUE(rig.WaitForDone(1));
    rig.Plug(next, 2);
    ASSERT_TRUE(rig.WaitForDone(2));
    EXPECT_EQ(run.get(), 1);
    const std::vector<DeviceReport> done = rig.Done();
    EXPECT_EQ(done[0].serial, "SN-L");
    EXPECT_EQ(done[0].result, DeviceResult::Failed);
    EXPECT_FALSE(done[0].started);
    EXPECT_THAT(done[0].error, HasSubstr("not started: back in DFU mode"));
    EXPECT_EQ(done[1].serial, "SN-M");
    EXPECT_EQ(CountRequests(*device, "DNLOAD 2 len 0"), 1u);  // asked to start once, written once
}

}  // namespace
}  // namespace kvxflash::testing
