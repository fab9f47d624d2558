/*
 * Checks the byte layout, the filling and the text forms of the records the library shares with
 * its callers. The layout tests write through the struct's fields and read back raw bytes, so a
 * change of packing, field order or width fails here even if the code still compiles. The others
 * call the helpers that fill a fresh record, look up labels, format GUIDs and paths, and decode a
 * poll timeout. Each test builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dfulib/device_path.h"
#include "dfulib/records.h"

namespace dfulib {
namespace {

// Multi-byte values are chosen so that a shifted or swapped byte shows: CurrentNBlock 0x12345 is
// stored from offset 321 as 45 23 01 00, which puts 0x01 at 323.
TEST(Records, UnalignedFieldsAreLittleEndianAtTheirOffsets) {
    OperationContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.TransferSize = 0x0800;
    ctx.Request = 0x0D000000;
    ctx.CurrentNBlock = 0x12345;
    ctx.CurrentLength = 0xA1B2C3D4;
    ctx.ErrorCode = kResultUnsupported;
    const auto* raw = reinterpret_cast<const unsigned char*>(&ctx);
    EXPECT_EQ(raw[309], 0x00);
    EXPECT_EQ(raw[310], 0x08);
    EXPECT_EQ(raw[320], 0x0D);
    EXPECT_EQ(raw[321], 0x45);
    EXPECT_EQ(raw[323], 0x01);
    EXPECT_EQ(raw[325], 0xD4);
    EXPECT_EQ(raw[328], 0xA1);
    EXPECT_EQ(raw[337], 0x0D);
    EXPECT_EQ(raw[338], 0x50);
    EXPECT_EQ(raw[340], 0x12);
}

TEST(Records, LongestDeviceLinkEndsAtOffset307) {
    OperationContext ctx;
    std::memset(&ctx, 0xEE, sizeof ctx);
    // 263 characters and the NUL take 264 bytes, offsets 44 to 307, so one more byte would land in
    // Percent.
    const std::string path(263, 'A');
    std::memcpy(ctx.DeviceLink, path.c_str(), path.size() + 1);
    const auto* raw = reinterpret_cast<const unsigned char*>(&ctx);
    EXPECT_EQ(raw[306], 'A');
    EXPECT_EQ(raw[307], 0);
    EXPECT_EQ(raw[308], 0xEE);  // Percent untouched
}

TEST(Records, AFreshRecordTakesALinkOnlyWhenItFitsWithItsNul) {
    OperationContext ctx;
    ASSERT_TRUE(FreshOperationContext(std::string(263, 'A'), kOperationErase, 0x1D000001, &ctx));
    EXPECT_EQ(ctx.InterfaceGuid, kDfuInterfaceGuid);
    EXPECT_EQ(ctx.SecondaryGuid, kSecondaryGuid);
    // Unary plus passes a copy, since EXPECT_EQ takes references and a packed field such as
    // ErrorCode, at offset 337, is misaligned for one.
    EXPECT_EQ(+ctx.Operation, kOperationErase);
    EXPECT_EQ(+ctx.Image, 0x1D000001u);
    EXPECT_EQ(std::string(ctx.DeviceLink), std::string(263, 'A'));
    EXPECT_EQ(ctx.Percent, 0);
    EXPECT_EQ(+ctx.ErrorCode, 0u);

    // The 0xEE fill proves that the zeros checked below were written by the call, which resets the
    // record even when it returns false.
    std::memset(&ctx, 0xEE, sizeof ctx);
    EXPECT_FALSE(FreshOperationContext(std::string(264, 'A'), kOperationUpgrade, 7, &ctx));
    EXPECT_EQ(ctx.DeviceLink[0], '\0');  // never cut short
    EXPECT_EQ(ctx.Percent, 0);           // and nothing past the field written
    EXPECT_EQ(+ctx.Operation, kOperationUpgrade);
}

// A null label means the value has no text, so callers must test for it before printing. Request
// codes match as whole values: 0x02000000 has a label, 0x02000001 has none.
TEST(Records, LabelsAndTheirAbsence) {
    EXPECT_STREQ(ResultLabel(kResultOk), "no error (!)");
    EXPECT_STREQ(ResultLabel(0x12345007), "DFU already running");
    EXPECT_EQ(ResultLabel(kResultUnsupported), nullptr);
    EXPECT_EQ(ResultLabel(0x12345002), nullptr);
    EXPECT_EQ(OperationLabel(kOperationErase), nullptr);
    EXPECT_EQ(OperationLabel(5), nullptr);
    EXPECT_STREQ(OperationLabel(kOperationUpgrade), "UPGRADE");
    EXPECT_STREQ(RequestLabel(0x02000000), "Getting Device Descriptor");
    EXPECT_STREQ(RequestLabel(0x16000000), "Identifying device after reenumeration");
    EXPECT_EQ(RequestLabel(0x01000000), nullptr);
    EXPECT_EQ(RequestLabel(0x17000000), nullptr);
    EXPECT_EQ(RequestLabel(0x02000001), nullptr);
    EXPECT_EQ(RequestLabel(0), nullptr);
    EXPECT_STREQ(StateLabel(10), "STATE_DFU_ERROR");
    EXPECT_EQ(StateLabel(11), nullptr);
    EXPECT_STREQ(StateName(kStateDfuIdle), "dfuIDLE");
    EXPECT_STREQ(StateName(kStateManifestWaitReset), "dfuMANIFEST-WAIT-RESET");
    EXPECT_EQ(StateName(11), nullptr);
    EXPECT_STREQ(StatusLabel(15), "STATUS_errSTALLEDPKT");
    EXPECT_EQ(StatusLabel(16), nullptr);
}

TEST(Records, GuidTextAndInterfacePath) {
    EXPECT_EQ(GuidText(kDfuInterfaceGuid), "{3FE809AB-FB91-4CB5-A643-69670D52366E}");
    EXPECT_EQ(GuidText(kSecondaryGuid), "{CB979912-5029-420A-AEB1-34FC0A7D5726}");
    EXPECT_EQ(GuidText(kHidInterfaceGuid), "{4D1E55B2-F16F-11CF-88CB-001111000030}");
    const std::uint8_t ports[] = {4, 2};
    // The path carries its hex digits and GUID in lower case, unlike GuidText, and joins the port
    // chain with dots.
    EXPECT_EQ(MakeInterfacePath(0x1209, 0x2F00, 1, ports, kDfuInterfaceGuid),
              "\\\\?\\usb#vid_1209&pid_2f00#1-4.2#{3fe809ab-fb91-4cb5-a643-69670d52366e}");
}

TEST(Records, PollTimeoutIs24BitLittleEndian) {
    DfuStatus s{};
    s.bwPollTimeout[0] = 0x64;
    s.bwPollTimeout[1] = 0x01;
    s.bwPollTimeout[2] = 0x02;
    // 0x64 + (0x01 << 8) + (0x02 << 16) = 131428 ms.
    EXPECT_EQ(PollTimeoutMs(s), 0x020164u);
}

}  // namespace
}  // namespace dfulib
