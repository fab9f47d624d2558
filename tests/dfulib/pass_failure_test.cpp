// What a failed pass tells its caller beyond the result code: the failure's
// kind and the device's values a front end words it with.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "dfulib/file_fixtures.h"
#include "dfulib/sim_rig.h"
#include "support/table_rows.h"

namespace dfulib {
namespace {

using simtest::FaultedPass;
using simtest::SimRig;
using sim::SimConfig;

struct KindCase {
    const char* name;
    std::function<void(SimConfig&)> configure;    // the device as it is made
    std::function<void(sim::SimFaults&)> fault;   // switched on after discovery
    std::uint32_t operation;
    DfuResult code;
    FailureKind kind;
    std::optional<std::uint8_t> status;  // the detail's bStatus; its bState is then dfuERROR
    const char* says;                    // part of the sentence
};

using table_rows::PrintTo;

class PassFailures : public ::testing::TestWithParam<KindCase> {};

TEST_P(PassFailures, CarryTheirKindAndTheDevicesStatus) {
    const KindCase& c = GetParam();
    FaultedPass pass(c.configure, c.fault, c.operation);
    ASSERT_NE(pass.map, nullptr);
    SimRig& rig = pass.rig;

    EXPECT_EQ(+rig.Run(rig.Record(c.operation, pass.copy)).ErrorCode, c.code);
    const Failure failure = rig.library->LastFailure();
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_NE(failure.sentence.find(c.says), std::string::npos) << failure.sentence;
    EXPECT_EQ(failure.detail.status, c.status);
    EXPECT_EQ(failure.detail.state, c.status ? std::optional<std::uint8_t>(kStateError) : std::nullopt);
    EXPECT_FALSE(failure.detail.address);
}

// A status error at a data block, whichever status: what it means for the
// person (a locked device, say) is judged where the whole run is known.
sim::SimFaults ErrorAtBlock(sim::SimFaults f, std::uint8_t status) {
    f.errorAtBlock = 1;
    f.errorStatus = status;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    AllOfThem, PassFailures,
    ::testing::Values(
        KindCase{"ErrVerifyAtABlock", {}, [](sim::SimFaults& f) { f = ErrorAtBlock(f, kStatusErrVerify); },
                 kOperationUpgrade, kResultDfuError, FailureKind::Refused, kStatusErrVerify,
                 "the device reports STATUS_errVERIFY in state 10 (dfuERROR)"},
        KindCase{"ErrTargetAtABlock", {}, [](sim::SimFaults& f) { f = ErrorAtBlock(f, kStatusErrTarget); },
                 kOperationUpgrade, kResultDfuError, FailureKind::Refused, kStatusErrTarget, "errTARGET"},
        KindCase{"ErrWriteAtABlock", {}, [](sim::SimFaults& f) { f = ErrorAtBlock(f, kStatusErrWrite); },
                 kOperationUpgrade, kResultDfuError, FailureKind::Refused, kStatusErrWrite, "errWRITE"},
        KindCase{"ErrVendorAtABlock", {}, [](sim::SimFaults& f) { f = ErrorAtBlock(f, kStatusErrVendor); },
                 kOperationUpgrade, kResultDfuError, FailureKind::Refused, kStatusErrVendor, "errVENDOR"},
        KindCase{"UnerasedFlash", [](SimConfig& c) { c.fill = 0x00; }, {}, kOperationUpgrade, kResultDfuError,
                 FailureKind::Refused, kStatusErrProg, "errPROG"},
        KindCase{"StaysBusy", {}, [](sim::SimFaults& f) { f.stayBusy = true; }, kOperationErase, kResultRetryError,
                 FailureKind::RetryLimit, std::nullopt, "the device stays busy"},
        KindCase{"PlainDfu11", [](SimConfig& c) { c.bcdDfu = 0x0110; }, {}, kOperationErase, kResultUnsupported,
                 FailureKind::Unsupported, std::nullopt, "the device speaks DFU version 0x0110"},
        KindCase{"CannotDownload", [](SimConfig& c) { c.attributes = kAttrCanUpload; }, {}, kOperationUpgrade,
                 kResultUnsupported, FailureKind::Unsupported, std::nullopt, "bitCanDnload clear"},
        KindCase{"ExtendedCommandStalled", [](SimConfig& c) { c.extendedCommands = false; }, {}, kOperationErase,
                 kResultUnsupported, FailureKind::Unsupported, std::nullopt,
                 "the device refused extended command 0x"},
        // Not the device's word: a stalled data block is told by its sentence.
        KindCase{"StallOfADataBlock", [](SimConfig& c) { c.attributes = kAttrCanDnload; },
                 [](sim::SimFaults& f) { f.stallAtRequest = 5; }, kOperationUpgrade, kResultUnexpected,
                 FailureKind::Other, std::nullopt, "DNLOAD block 2: stalled"},
        KindCase{"BusyAtOpen", {}, [](sim::SimFaults& f) { f.openFault = sim::OpenFault::Busy; }, kOperationErase,
                 kResultUnexpected, FailureKind::Busy, std::nullopt, "busy"}),
    table_rows::ByName());

}  // namespace
}  // namespace dfulib
