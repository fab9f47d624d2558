// The libusb backend, as far as it can be checked without hardware.
#include <gtest/gtest.h>

#include "dfulib/ascii_text.h"
#include "dfulib/records.h"
#include "dfulib/usb/libusb_backend.h"

namespace dfulib {
namespace {

TEST(LibusbBackend, ListsADeviceUnderThePathOfEachInterfaceClassItHas) {
    UsbTopology dfuAndHid{0x1209, 0x2F00, 3, {1, 4}, true, true};
    const auto listed = InterfacesOf(dfuAndHid);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, "\\\\?\\usb#vid_1209&pid_2f00#3-1.4#{3fe809ab-fb91-4cb5-a643-69670d52366e}");
    EXPECT_EQ(listed[0].kind, InterfaceKind::Dfu);
    EXPECT_EQ(listed[1].path, "\\\\?\\usb#vid_1209&pid_2f00#3-1.4#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(listed[1].kind, InterfaceKind::Hid);

    // A unit running its application is listed by its run-time interface,
    // under a path of its own; in DFU mode, by its DFU-mode one alone.
    const auto runtime = InterfacesOf({0x1209, 0x2F01, 3, {1, 4}, false, false, true});
    ASSERT_EQ(runtime.size(), 1u);
    EXPECT_EQ(runtime[0].kind, InterfaceKind::DfuRuntime);
    EXPECT_EQ(runtime[0].path, "\\\\?\\usb#vid_1209&pid_2f01#3-1.4#" + ascii::Lower(GuidText(kDfuRuntimeInterfaceGuid)));
    const auto both = InterfacesOf({0x1209, 0x2F00, 3, {1, 4}, true, false, true});
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].kind, InterfaceKind::Dfu);

    EXPECT_TRUE(InterfacesOf({0xFFFF, 0xFFFF, 1, {}, false, true}).empty());  // a root hub
    EXPECT_TRUE(InterfacesOf({0xFFFF, 0xFFFF, 1, {2}, false, false}).empty());
}

TEST(LibusbBackend, PathsMatchWhateverTheCaseOfTheirLetters) {
    const auto listed = InterfacesOf({0x1209, 0x2F00, 1, {2}, true, false});
    ASSERT_EQ(listed.size(), 1u);
    // Ids and GUID differ in case alone and must match. The second comparison changes port 2 to 3
    // in the same upper-case form, so ignoring case must not hide a real difference.
    EXPECT_TRUE(SameInterfacePath(listed[0].path,
                                  "\\\\?\\USB#VID_1209&PID_2F00#1-2#{3FE809AB-FB91-4CB5-A643-69670D52366E}"));
    EXPECT_FALSE(SameInterfacePath(listed[0].path,
                                   "\\\\?\\USB#VID_1209&PID_2F00#1-3#{3FE809AB-FB91-4CB5-A643-69670D52366E}"));
}

TEST(LibusbBackend, LibusbErrorsBecomeTheReasonsTheLibraryReports) {
    // libusb's error numbers are part of its stable interface.
    const std::pair<int, UsbStatus> table[] = {
        {0, UsbStatus::Ok},            // LIBUSB_SUCCESS
        {-3, UsbStatus::NoPermission}, // LIBUSB_ERROR_ACCESS
        {-6, UsbStatus::Busy},         // LIBUSB_ERROR_BUSY
        {-4, UsbStatus::Gone},         // LIBUSB_ERROR_NO_DEVICE
        {-5, UsbStatus::Gone},         // LIBUSB_ERROR_NOT_FOUND
        {-9, UsbStatus::Stall},        // LIBUSB_ERROR_PIPE
        {-7, UsbStatus::Timeout},      // LIBUSB_ERROR_TIMEOUT
        {-1, UsbStatus::Failed},       // LIBUSB_ERROR_IO
        {-8, UsbStatus::Failed},       // LIBUSB_ERROR_OVERFLOW
        {-12, UsbStatus::NoDriver},    // LIBUSB_ERROR_NOT_SUPPORTED: Windows, without WinUSB
    };
    // Two numbers may share a reason: -4 and -5 are both Gone, because a device that cannot be
    // found is as absent as one that left.
    for (const auto& [code, status] : table) EXPECT_EQ(FromLibusbError(code), status) << code;
    EXPECT_STREQ(UsbStatusText(UsbStatus::NoPermission), "no permission");
    EXPECT_STREQ(UsbStatusText(UsbStatus::Busy), "busy");
    EXPECT_STREQ(UsbStatusText(UsbStatus::Gone), "gone");
    EXPECT_STREQ(UsbStatusText(UsbStatus::NoDriver), "no usable driver");
}

TEST(LibusbBackend, OpeningAPathNoDeviceHasFailsCleanlyAsGone) {
    std::string why;
    // Where libusb cannot start, Create returns null and puts the reason in why; the test is then
    // skipped instead of failing on the machine.
    std::shared_ptr<LibusbBackend> backend = LibusbBackend::Create(&why);
    if (!backend) GTEST_SKIP() << why;  // no USB file system here
    // Bus 250 with ports 9.9.9 and these ids is a place where no real device is to be expected,
    // and the listing check below would show if there were one.
    const std::string absent = "\\\\?\\usb#vid_ffff&pid_fffe#250-9.9.9#{3fe809ab-fb91-4cb5-a643-69670d52366e}";
    std::unique_ptr<UsbDevice> device;
    EXPECT_EQ(backend->Open(absent, &device), UsbStatus::Gone);
    EXPECT_EQ(device, nullptr);
    for (const PresentInterface& p : backend->ListInterfaces()) EXPECT_FALSE(SameInterfacePath(p.path, absent));
    StopSignal stop;
    // Raised before the wait begins, so the wait must look at the signal first. Otherwise it could
    // sit out the full 60000 ms.
    stop.Raise();
    EXPECT_FALSE(backend->WaitPoll(60000, stop));  // a raised stop ends the wait at once
}

}  // namespace
}  // namespace dfulib
