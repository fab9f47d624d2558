// The interface list as the simulated bus presents it, the same way the
// libusb backend presents real devices.
#include "device/backend_interface_lister.h"

#include <gtest/gtest.h>

#include "dfulib/sim/sim_backend.h"

using namespace dfulib;
using namespace dfulib::sim;

namespace {

// Reduces a list to its paths with the order kept, so that it can be compared with one vector. An
// entry whose detail is not ok fails the test but is still copied, so the comparison that follows
// also reports.
std::vector<std::string> Paths(const std::vector<::PresentInterface>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) {
        EXPECT_TRUE(i.detailOk);
        out.push_back(i.path);
    }
    return out;
}

TEST(BackendInterfaceLister, ListsEachClassByItsGuidInTheBackendsOrder) {
    auto clock = std::make_shared<SimClock>();
    auto bus = std::make_shared<SimBus>();
    auto backend = std::make_shared<SimBackend>(bus, clock);
    std::string why;
    auto dfuA = SimDevice::Create(SimConfig::Ostrel(), clock, &why);
    auto dfuB = SimDevice::Create(SimConfig::Ostrel(), clock, &why);
    auto hid = SimDevice::Create(SimConfig::Hid(0xFFFF, 0xFFFF), clock, &why);
    ASSERT_TRUE(dfuA && dfuB && hid) << why;
    const std::string a = bus->Plug(dfuA, 1, {4});
    const std::string h = bus->Plug(hid, 1, {5});
    const std::string b = bus->Plug(dfuB, 2, {1, 3});
    ASSERT_FALSE(a.empty() || b.empty() || h.empty());

    BackendInterfaceLister lister(backend);

    std::vector<std::string> dfuExpected;
    std::vector<std::string> hidExpected;
    // The expected order is read from the backend itself, so the test demands only that the lister
    // keeps that order. The check against a and b further down accepts either order but ties the
    // paths to the devices plugged in.
    for (const auto& i : backend->ListInterfaces())
        (i.kind == InterfaceKind::Dfu ? dfuExpected : hidExpected).push_back(i.path);
    ASSERT_EQ(dfuExpected.size(), 2u);

    auto dfu = lister.ListPresent(kDfuInterfaceGuid);
    ASSERT_TRUE(dfu.has_value());
    EXPECT_EQ(Paths(*dfu), dfuExpected);
    EXPECT_TRUE((dfuExpected == std::vector<std::string>{a, b}) || (dfuExpected == std::vector<std::string>{b, a}));

    auto hids = lister.ListPresent(kHidInterfaceGuid);
    ASSERT_TRUE(hids.has_value());
    EXPECT_EQ(Paths(*hids), std::vector<std::string>{h});

    // A class that no plugged device offers gives a list that is present but empty, which is a
    // different answer from a query that failed.
    auto other = lister.ListPresent(kSecondaryGuid);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->empty());

    // The same lister object is asked again after the unplug, so an answer kept from the first
    // query would fail here.
    ASSERT_TRUE(bus->Unplug(a));
    EXPECT_EQ(Paths(*lister.ListPresent(kDfuInterfaceGuid)), std::vector<std::string>{b});
}

TEST(BackendInterfaceLister, WithoutUsbEveryQueryFails) {
    // With a null backend the result is nullopt rather than an empty list, so a caller can tell
    // "could not ask" from "nothing plugged in".
    BackendInterfaceLister lister(nullptr);
    EXPECT_FALSE(lister.ListPresent(kDfuInterfaceGuid).has_value());
    EXPECT_FALSE(lister.ListPresent(kHidInterfaceGuid).has_value());
}

}  // namespace
