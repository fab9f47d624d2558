// Device access and memory maps through the real library and the simulator.
#include <gtest/gtest.h>

#include <functional>

#include "dfulib/sim_rig.h"
#include "support/table_rows.h"

namespace dfulib {
namespace {

using simtest::SimRig;
using table_rows::PrintTo;
using sim::SimConfig;

TEST(Device, OpenReadsBothDescriptorsAndCloseReleasesTheHandle) {
    SimRig rig;
    DeviceHandle device = 0;
    ASSERT_EQ(rig.library->DFU_Open(rig.path.c_str(), &device), kResultOk);
    EXPECT_NE(device, 0u);

    UsbDeviceDescriptor dd{};
    ASSERT_EQ(rig.library->DFU_GetDeviceDescriptor(&device, &dd), kResultOk);
    EXPECT_EQ(dd.bLength, 18);
    // The unary plus turns the field into a temporary value. EXPECT_EQ takes its arguments by
    // reference and would otherwise bind to the descriptor's own field.
    EXPECT_EQ(+dd.idVendor, 0x1209);
    EXPECT_EQ(+dd.idProduct, 0x2F00);
    EXPECT_EQ(+dd.bcdDevice, 0x2200);

    DfuFunctionalDescriptor fd{};
    // 99 is preset so that the expected interface number 0 must really have been written by the
    // call.
    std::uint32_t interfaceNumber = 99, alternates = 0;
    ASSERT_EQ(rig.library->DFU_GetDFUDescriptor(&device, &interfaceNumber, &alternates, &fd), kResultOk);
    EXPECT_EQ(fd.bLength, 9);
    EXPECT_EQ(fd.bDescriptorType, 0x21);
    EXPECT_EQ(fd.bmAttributes & kAttrCanDnload, kAttrCanDnload);
    EXPECT_EQ(+fd.wTransferSize, 2048);
    EXPECT_EQ(+fd.bcdDFUVersion, 0x011A);
    EXPECT_EQ(interfaceNumber, 0u);
    EXPECT_EQ(alternates, 3u);

    // Closing sets the caller's handle to zero, so a copy is needed to show that the old value is
    // refused too, both for reading and for a second close.
    const DeviceHandle stale = device;
    EXPECT_EQ(rig.library->DFU_Close(&device), kResultOk);
    EXPECT_EQ(device, 0u);
    DeviceHandle again = stale;
    EXPECT_EQ(rig.library->DFU_GetDeviceDescriptor(&again, &dd), kResultBadParameter);
    EXPECT_EQ(rig.library->DFU_Close(&again), kResultBadParameter);
}

TEST(Device, TheUnreadOutputsMayBeNullAndFollowTheDevice) {
    SimConfig config = SimConfig::Ostrel();
    // Interface 2 and one alternate setting differ from the default device, which proves that the
    // two outputs are read from the device and are not constants.
    config.interfaceNumber = 2;
    config.alternates.resize(1);
    SimRig rig(config);
    DeviceHandle device = 0;
    ASSERT_EQ(rig.library->DFU_Open(rig.path.c_str(), &device), kResultOk);
    DfuFunctionalDescriptor fd{};
    EXPECT_EQ(rig.library->DFU_GetDFUDescriptor(&device, nullptr, nullptr, &fd), kResultOk);
    std::uint32_t interfaceNumber = 0, alternates = 0;
    EXPECT_EQ(rig.library->DFU_GetDFUDescriptor(&device, &interfaceNumber, &alternates, &fd), kResultOk);
    EXPECT_EQ(interfaceNumber, 2u);
    EXPECT_EQ(alternates, 1u);
    rig.library->DFU_Close(&device);
}

TEST(Device, OpenFailuresSayWhy) {
    // One way an open can fail, with the word expected in the diagnostic and the kind that
    // LastFailure must report for it.
    struct Case {
        sim::OpenFault fault;
        bool unplug;
        const char* reason;
        FailureKind kind;
    };
    for (const Case& c : {Case{sim::OpenFault::None, true, "gone", FailureKind::Gone},
                          Case{sim::OpenFault::Busy, false, "busy", FailureKind::Busy},
                          Case{sim::OpenFault::NoPermission, false, "no permission", FailureKind::NoPermission},
                          Case{sim::OpenFault::NoDriver, false, "no usable driver", FailureKind::NoDriver}}) {
        SimRig rig;
        sim::SimFaults faults;
        faults.openFault = c.fault;
        rig.device->SetFaults(faults);
        // Unplugging needs no fault of its own: the path simply no longer leads to a device. In
        // the other cases the device is present and the open itself is refused.
        if (c.unplug) rig.simBus->Unplug(rig.path);
        DeviceHandle device = 0;
        EXPECT_EQ(rig.library->DFU_Open(rig.path.c_str(), &device), kResultUnexpected) << c.reason;
        EXPECT_EQ(device, 0u);
        EXPECT_TRUE(rig.Diagnosed(c.reason)) << c.reason;
        const Failure failure = rig.library->LastFailure();
        EXPECT_EQ(failure.kind, c.kind) << c.reason;
        EXPECT_EQ(failure.sentence, "cannot open " + rig.path + ": " + c.reason);
        MemoryMap* map = nullptr;
        std::uint32_t count = 7;
        // Creating a map opens the device by path, without a handle from the caller, so it meets
        // the same obstacle and leaves the map pointer null.
        EXPECT_EQ(rig.library->DFUPRT_CreateMappingFromDevice(rig.path.c_str(), &map, &count), kResultUnexpected);
        EXPECT_EQ(map, nullptr);
    }
}

TEST(Device, GarbageDescriptorsAreRefused) {
    struct Case {
        sim::GarbageDescriptor garbage;
        bool deviceDescriptorFails;
    };
    // Opening succeeds in all three cases, and the damage shows in the call that reads the
    // descriptor concerned. Bad configuration or functional data leaves the device descriptor
    // readable, and a bad device descriptor leaves the DFU one readable, so one failure does not
    // spoil the handle.
    for (const Case& c : {Case{sim::GarbageDescriptor::Device, true}, Case{sim::GarbageDescriptor::Config, false},
                          Case{sim::GarbageDescriptor::Functional, false}}) {
        SimConfig config = SimConfig::Ostrel();
        config.faults.garbage = c.garbage;
        SimRig rig(config);
        DeviceHandle device = 0;
        ASSERT_EQ(rig.library->DFU_Open(rig.path.c_str(), &device), kResultOk);
        UsbDeviceDescriptor dd{};
        EXPECT_EQ(rig.library->DFU_GetDeviceDescriptor(&device, &dd),
                  c.deviceDescriptorFails ? kResultUnexpected : kResultOk);
        DfuFunctionalDescriptor fd{};
        EXPECT_EQ(rig.library->DFU_GetDFUDescriptor(&device, nullptr, nullptr, &fd),
                  c.deviceDescriptorFails ? kResultOk : kResultUnexpected);
        rig.library->DFU_Close(&device);
        EXPECT_FALSE(rig.diagnostics.empty());
    }
}

TEST(Device, AHidDeviceHasNoDfuDescriptor) {
    SimRig rig(SimConfig::Hid(0xFFFF, 0xFFFF));
    DeviceHandle device = 0;
    ASSERT_EQ(rig.library->DFU_Open(rig.path.c_str(), &device), kResultOk);
    DfuFunctionalDescriptor fd{};
    // Its HID descriptor has type 0x21 too; it is not taken for a DFU one.
    EXPECT_EQ(rig.library->DFU_GetDFUDescriptor(&device, nullptr, nullptr, &fd), kResultUnexpected);
    EXPECT_TRUE(rig.Diagnosed("no DFU interface"));
    rig.library->DFU_Close(&device);
}

TEST(Device, NullArgumentsAreRefused) {
    SimRig rig;
    DeviceHandle device = 0;
    EXPECT_EQ(rig.library->DFU_Open(nullptr, &device), kResultBadParameter);
    EXPECT_EQ(rig.library->DFU_Open(rig.path.c_str(), nullptr), kResultBadParameter);
    ASSERT_EQ(rig.library->DFU_Open(rig.path.c_str(), &device), kResultOk);
    EXPECT_EQ(rig.library->DFU_GetDeviceDescriptor(&device, nullptr), kResultBadParameter);
    EXPECT_EQ(rig.library->DFU_GetDFUDescriptor(nullptr, nullptr, nullptr, nullptr), kResultBadParameter);
    EXPECT_EQ(rig.library->DFU_Close(nullptr), kResultBadParameter);
    // The refused calls above did not harm the handle, which still closes normally.
    EXPECT_EQ(rig.library->DFU_Close(&device), kResultOk);

    // A library made without a backend can serve files, but refuses device calls even when the
    // arguments are good.
    Library fileOnly(nullptr);
    EXPECT_EQ(fileOnly.DFU_Open(rig.path.c_str(), &device), kResultBadParameter);
}

TEST(Mapping, OneEntryPerAlternateSettingFromItsLayoutString) {
    SimRig rig;
    MemoryMap* map = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(rig.library->DFUPRT_CreateMappingFromDevice(rig.path.c_str(), &map, &count), kResultOk);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(map[0].Name, "ostrel   ");  // padded as the device wrote it; discovery trims
    EXPECT_STREQ(map[1].Name, "Data Flash  ");
    EXPECT_STREQ(map[2].Name, "File System ");
    // Reserved0 carries the alternate setting that the entry describes, here the same as its
    // index.
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(map[i].Reserved0, i);

    // The sectors are not reached through the entry directly but looked up in a table that the
    // library owns.
    const auto sectors = rig.library->sectorTables().Resolve(map[0]);
    ASSERT_TRUE(sectors.has_value());
    ASSERT_EQ(sectors->size(), 12u);
    // Four sectors fill the first 0x10000 bytes, so sector 4 starts at 0x08010000. It is 0x10000
    // long, which puts sector 5 at 0x08020000, and six steps of 0x20000 lead to sector 11 at
    // 0x080E0000.
    EXPECT_EQ(+(*sectors)[0].StartAddress, 0x08000000u);
    EXPECT_EQ(+(*sectors)[4].StartAddress, 0x08010000u);
    EXPECT_EQ(+(*sectors)[4].Size, 0x10000u);
    EXPECT_EQ(+(*sectors)[11].StartAddress, 0x080E0000u);
    EXPECT_EQ((*sectors)[11].TypeFlags, kSectorReadable | kSectorErasable | kSectorWritable);
    EXPECT_EQ(+map[2].SectorCount, 128u);

    // Destroying the map frees the array, so an entry is copied first. The copy must no longer
    // resolve, because the sector tables go with their map.
    const MemoryMap first = map[0];
    EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(&map), kResultOk);
    EXPECT_EQ(map, nullptr);
    EXPECT_FALSE(rig.library->sectorTables().Resolve(first).has_value());
}

TEST(Mapping, ASecondMapIsIndependentAndReleasesAreCheckedByPointer) {
    SimRig rig;
    MemoryMap* a = rig.Map();
    MemoryMap* b = rig.Map();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // A second pointer to the same map imitates a caller that forgot the release. The second
    // destroy is refused but still clears the pointer, and map b stays usable.
    MemoryMap* stale = a;
    EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(&a), kResultOk);
    EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(&stale), kResultBadParameter);  // freed once only
    EXPECT_EQ(stale, nullptr);
    EXPECT_TRUE(rig.library->sectorTables().Resolve(b[0]).has_value());
    MemoryMap* none = nullptr;
    // A null map counts as already released and succeeds, while a null address of the map pointer
    // is an error.
    EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(&none), kResultOk);
    EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(nullptr), kResultBadParameter);
    EXPECT_EQ(rig.library->DFUPRT_DestroyMapping(&b), kResultOk);
}

// What a device may send as a memory-layout string; each is refused as a
// whole map, so entry i never slides onto another alternate's memory.
struct GarbageCase {
    const char* name;
    const char* reported;
};

class GarbageLayouts : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageLayouts, AreRefusedWithAReasonAndNothingHeld) {
    SimConfig config = SimConfig::Ostrel();
    config.alternates[1].reported = GetParam().reported;
    SimRig rig(config);
    MemoryMap* map = nullptr;
    std::uint32_t count = 42;
    EXPECT_EQ(rig.library->DFUPRT_CreateMappingFromDevice(rig.path.c_str(), &map, &count), kResultUnexpected);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(count, 42u);
    EXPECT_TRUE(rig.Diagnosed("alternate setting 1: ")) << (rig.diagnostics.empty() ? "" : rig.diagnostics[0]);
}

INSTANTIATE_TEST_SUITE_P(
    FromTheDevice, GarbageLayouts,
    ::testing::Values(GarbageCase{"Empty", ""}, GarbageCase{"AtSignOnly", "@"}, GarbageCase{"NoAtSign", "no at sign"},
                      GarbageCase{"NameOnly", "@name only"}, GarbageCase{"NoSectors", "@x/0x08000000/"},
                      GarbageCase{"NoAddressDigits", "@x/0x/01*016Kg"},
                      GarbageCase{"UnknownFlags", "@x/0x08000000/01*016Kz"},
                      GarbageCase{"UnknownUnit", "@x/0x08000000/01*016Qg"},
                      GarbageCase{"NoCount", "@x/0x08000000/*016Kg"},
                      GarbageCase{"PastFourGiB", "@x/0xFFFFF000/02*004Kg"},
                      GarbageCase{"HugeCount", "@x/0x00000000/99999999*001Mg"},
                      GarbageCase{"TrailingComma", "@x/0x08000000/01*016Kg,"},
                      GarbageCase{"AddressOverThirtyTwoBits", "@x/0x123456789/01*016Kg"},
                      GarbageCase{"OverlappingRanges", "@x/0x08000000/01*016Kg/0x08000000/01*016Kg"},
                      GarbageCase{"NotText", "\xff\xfe\x00\x01"},
                      GarbageCase{"TrailingText", "@x/0x08000000/01*016Kg trailing"}),
    table_rows::ByName());

TEST(Mapping, NullArgumentsAndMissingBackendAreRefused) {
    SimRig rig;
    MemoryMap* map = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(rig.library->DFUPRT_CreateMappingFromDevice(nullptr, &map, &count), kResultBadParameter);
    EXPECT_EQ(rig.library->DFUPRT_CreateMappingFromDevice(rig.path.c_str(), nullptr, &count), kResultBadParameter);
    // All three pointers are required here, unlike the optional outputs of DFU_GetDFUDescriptor.
    EXPECT_EQ(rig.library->DFUPRT_CreateMappingFromDevice(rig.path.c_str(), &map, nullptr), kResultBadParameter);
    Library fileOnly(nullptr);
    EXPECT_EQ(fileOnly.DFUPRT_CreateMappingFromDevice(rig.path.c_str(), &map, &count), kResultBadParameter);
}

}  // namespace
}  // namespace dfulib
