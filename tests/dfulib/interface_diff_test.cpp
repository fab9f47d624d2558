// What changed between two listings of the present interfaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dfulib/device_path.h"
#include "dfulib/interface_diff.h"

namespace dfulib {
namespace {

// Vendor, bus and path form are fixed here, so two results differ just by port, class GUID or
// product id.
std::string Path(std::uint8_t port, const Guid& guid, std::uint16_t pid = 0x2F00) {
    const std::uint8_t ports[] = {port};
    return MakeInterfacePath(0x1209, pid, 1, ports, guid);
}

const PresentInterface kDfuA{Path(1, kDfuInterfaceGuid), InterfaceKind::Dfu};
const PresentInterface kDfuB{Path(2, kDfuInterfaceGuid), InterfaceKind::Dfu};
// Same port as kDfuA but another product id. The id is part of the path, so the diff has to see
// one interface leave and another arrive.
const PresentInterface kDfuAReenumerated{Path(1, kDfuInterfaceGuid, 0xFFFF), InterfaceKind::Dfu};
const PresentInterface kHid{Path(3, kHidInterfaceGuid), InterfaceKind::Hid};

// Turns a list into one string such as "-pathA +pathB ", which checks the order as well as the
// content and reads well in a failure. The kind is left out, hence the separate test for it below.
std::string Describe(const std::vector<InterfaceChange>& changes) {
    std::string out;
    for (const InterfaceChange& c : changes) out += (c.arrived ? "+" : "-") + c.itf.path + " ";
    return out;
}

TEST(DiffInterfaces, RemovalsThenArrivals) {
    using List = std::vector<PresentInterface>;
    using Changes = std::vector<InterfaceChange>;
    struct Case {
        const char* what;
        List before, after;
        Changes expected;
    };
    // Removals are expected in the order of the old listing, then arrivals in the order of the new
    // one: {A} to {HID, B} gives -A +HID +B.
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"same devices, listed in another order", {kDfuA, kHid, kDfuB}, {kDfuB, kDfuA, kHid}, {}},
        {"a DFU device plugged in", {kHid}, {kHid, kDfuA}, {{kDfuA, true}}},
        {"a HID device pulled out", {kDfuA, kHid}, {kDfuA}, {{kHid, false}}},
        {"everything pulled out", {kDfuA, kHid}, {}, {{kDfuA, false}, {kHid, false}}},
        {"re-enumerated under another id at the same port",
         {kDfuA, kDfuB},
         {kDfuB, kDfuAReenumerated},
         {{kDfuA, false}, {kDfuAReenumerated, true}}},
        {"one out, two in", {kDfuA}, {kHid, kDfuB}, {{kDfuA, false}, {kHid, true}, {kDfuB, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Describe(DiffInterfaces(c.before, c.after)), Describe(c.expected));
    }
}

TEST(DiffInterfaces, KindIsPartOfTheInterface) {
    const PresentInterface asHid{kDfuA.path, InterfaceKind::Hid};
    // The path is the same on both sides, so a diff that compared paths alone would return nothing
    // here.
    const auto changes = DiffInterfaces({kDfuA}, {asHid});
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].itf.kind, InterfaceKind::Dfu);
    EXPECT_FALSE(changes[0].arrived);
    EXPECT_EQ(changes[1].itf.kind, InterfaceKind::Hid);
    EXPECT_TRUE(changes[1].arrived);
}

}  // namespace
}  // namespace dfulib
