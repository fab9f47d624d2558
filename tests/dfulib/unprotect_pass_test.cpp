// The unprotect pass through the real library and the simulated device: the
// one command it sends, and how the device's answer ends it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "dfulib/device_path.h"
#include "dfulib/sim_rig.h"
#include "support/table_rows.h"

namespace dfulib {
namespace {

using simtest::SimRig;
using sim::SimConfig;

// A device holding data behind its read protection.
SimConfig Protected() {
    SimConfig config = SimConfig::Ostrel();
    config.fill = 0x5A;
    config.faults.readProtected = true;
    return config;
}

bool AllErased(const sim::SimDevice& device, std::uint8_t alternate, std::uint32_t address, std::size_t size) {
    const auto bytes = device.ReadFlash(alternate, address, size);
    return bytes && std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0xFF; });
}

struct UnprotectCase {
    const char* name;
    std::function<void(SimConfig&)> configure;
    DfuResult code;
    FailureKind kind;  // None: the pass is done
    std::optional<std::uint8_t> status;
    const char* says;  // part of the failure's sentence, or of a diagnostic line when done
    std::vector<std::string> tail;  // the device's log after SET_INTERFACE and the first GETSTATUS
};

using table_rows::PrintTo;

class UnprotectPass : public ::testing::TestWithParam<UnprotectCase> {};

TEST_P(UnprotectPass, SendsOnly0x92AndEndsAsTheDeviceAnswers) {
    const UnprotectCase& c = GetParam();
    SimConfig config = Protected();
    if (c.configure) c.configure(config);
    SimRig rig(config);
    rig.device->ClearLog();

    const OperationContext end = rig.Run(rig.Record(kOperationUnprotect, 0));
    EXPECT_EQ(+end.ErrorCode, c.code);
    EXPECT_EQ(end.Percent == 100, c.kind == FailureKind::None);
    std::vector<std::string> expected = {"GET_DESCRIPTOR config", "SET_INTERFACE 0 alt 0", "GETSTATUS"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rig.Log(), expected);
    if (c.kind == FailureKind::None) {
        EXPECT_TRUE(rig.Diagnosed(c.says));
        return;
    }
    const Failure failure = rig.library->LastFailure();
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_NE(failure.sentence.find(c.says), std::string::npos) << failure.sentence;
    EXPECT_EQ(failure.detail.status, c.status);
    // Refused or not, a device that did not erase itself is still locked.
    EXPECT_TRUE(rig.device->Faults().readProtected);
    EXPECT_EQ(rig.device->ReadFlash(0, 0x08000000, 1), std::vector<std::uint8_t>{0x5A});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnprotectPass,
    ::testing::Values(
        // The erase done, the device resets instead of answering.
        UnprotectCase{"DeviceResets", {}, kResultOk, FailureKind::None, std::nullopt, "the device reset",
                      {"DNLOAD 0 cmd 92", "GETSTATUS", "GETSTATUS -> gone"}},
        UnprotectCase{"ErrorStatus", [](SimConfig& c) { c.faults.unprotectRefused = true; }, kResultDfuError,
                      FailureKind::Refused, kStatusErrProg, "refused to remove its read protection: STATUS_errPROG",
                      {"DNLOAD 0 cmd 92", "GETSTATUS", "GETSTATUS"}},
        UnprotectCase{"CommandStalled", [](SimConfig& c) { c.extendedCommands = false; }, kResultUnsupported,
                      FailureKind::Unsupported, std::nullopt, "refused extended command 0x92",
                      {"DNLOAD 0 cmd 92 -> stalled"}}),
    table_rows::ByName());

TEST(UnprotectPass, TheDeviceComesBackErasedReadableAndAtTheSamePlace) {
    SimRig rig(Protected());
    const std::uint64_t session = rig.device->Session();
    std::vector<sim::SimBusEvent> events;
    rig.simBus->AddListener([&](const sim::SimBusEvent& e) { events.push_back(e); });

    EXPECT_EQ(+rig.Run(rig.Record(kOperationUnprotect, 0)).ErrorCode, +kResultOk);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].arrived);
    EXPECT_TRUE(events[1].arrived);
    EXPECT_TRUE(SameInterfacePath(events[1].path, rig.path));
    EXPECT_EQ(rig.device->Session(), session + 1);
    EXPECT_FALSE(rig.device->Faults().readProtected);
    // Every memory, not only alternate setting 0's.
    EXPECT_TRUE(AllErased(*rig.device, 0, 0x08000000, 1024 * 1024));
    EXPECT_TRUE(AllErased(*rig.device, 1, 0x90000000, 4096));
    EXPECT_TRUE(AllErased(*rig.device, 2, 0x90100000, 4096));
}

TEST(UnprotectPass, IsRefusedWithAnImageAndSendsNothing) {
    SimRig rig(Protected());
    ImageHandle image = rig.library->images().Add(Image{});
    rig.device->ClearLog();
    OperationContext record = rig.Record(kOperationUnprotect, image);
    OperationHandle handle = 0;
    EXPECT_EQ(+rig.library->DFUPRT_LaunchOperation(&record, &handle), +kResultBadParameter);
    EXPECT_NE(rig.library->LastFailure().sentence.find("takes no image"), std::string::npos);
    EXPECT_TRUE(rig.Log().empty());
    rig.library->DFUFILES_DestroyImage(&image);
}

}  // namespace
}  // namespace dfulib
