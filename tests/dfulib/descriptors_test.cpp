// Which DFU interface a configuration descriptor names, and what its
// functional descriptor says, for every shape devices send.
#include <gtest/gtest.h>

#include "support/table_rows.h"

#include <string>
#include <vector>

#include "dfulib/usb_descriptors.h"

namespace dfulib {
namespace {

using table_rows::PrintTo;

using Bytes = std::vector<std::uint8_t>;

Bytes Interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t protocol, std::uint8_t cls = 0xFE) {
    return {9, 4, number, alternate, 0, cls, cls == 0xFE ? std::uint8_t{1} : std::uint8_t{0}, protocol, 4};
}
Bytes Functional(std::uint8_t length, std::uint16_t transfer = 2048, std::uint16_t bcd = 0x0110) {
    Bytes f{length, 0x21, 0x0D, 0xFF, 0x00, static_cast<std::uint8_t>(transfer), static_cast<std::uint8_t>(transfer >> 8),
            static_cast<std::uint8_t>(bcd), static_cast<std::uint8_t>(bcd >> 8)};
    f.resize(length);
    return f;
}
Bytes Config(const std::vector<Bytes>& parts) {
    Bytes c{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    for (const Bytes& p : parts) c.insert(c.end(), p.begin(), p.end());
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

struct Shape {
    const char* name;
    Bytes config;
    DfuMode mode;
    std::uint8_t number;
    std::size_t alternates;
    std::uint8_t functionalLength;
    std::uint16_t bcdDFU;
    std::uint16_t transferSize;
};

class InterfaceShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(InterfaceShapes, AreReadAsTheDeviceMeansThem) {
    const Shape& s = GetParam();
    DfuInterfaceInfo info;
    std::string why;
    ASSERT_TRUE(ParseDfuInterface(s.config, &info, &why)) << why;
    EXPECT_EQ(info.mode, s.mode);
    EXPECT_EQ(info.number, s.number);
    EXPECT_EQ(info.alternates.size(), s.alternates);
    EXPECT_EQ(info.functional.bLength, s.functionalLength);
    EXPECT_EQ(+info.functional.bcdDFUVersion, s.bcdDFU);
    EXPECT_EQ(+info.functional.wTransferSize, s.transferSize);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, InterfaceShapes,
    ::testing::Values(
        Shape{"PlainDfu11", Config({Interface(0, 0, 2), Interface(0, 1, 2), Functional(9)}), DfuMode::Dfu, 0, 2, 9,
              0x0110, 2048},
        // DFU 1.0 sends 7 bytes, without bcdDFUVersion.
        Shape{"Dfu10SevenBytes", Config({Interface(0, 0, 2), Functional(7, 1024)}), DfuMode::Dfu, 0, 1, 7, 0x0100, 1024},
        // None at all: DFU 1.0 with what is assumed of it.
        Shape{"NoFunctional", Config({Interface(0, 0, 2)}), DfuMode::Dfu, 0, 1, 0, 0x0100,
              kAssumedDfu10Functional.wTransferSize},
        Shape{"ProtocolZeroLoader", Config({Interface(0, 0, 0), Functional(9)}), DfuMode::Dfu, 0, 1, 9, 0x0110, 2048},
        // An application's run-time interface, not at interface 0.
        Shape{"RuntimeAtInterface2",
              Config({Interface(0, 0, 0, 0xFF), Interface(1, 0, 0, 0xFF), Interface(2, 0, 1), Functional(9, 4096)}),
              DfuMode::Runtime, 2, 1, 9, 0x0110, 4096},
        // Both: the DFU-mode interface is the one to write, whichever comes first.
        Shape{"RuntimeAndDfuMode", Config({Interface(1, 0, 1), Functional(9, 64), Interface(0, 0, 2), Functional(9)}),
              DfuMode::Dfu, 0, 1, 9, 0x0110, 2048}),
    table_rows::ByName());

TEST(InterfaceShapes, AConfigurationWithoutADfuInterfaceIsRefusedWithTheReason) {
    DfuInterfaceInfo info;
    std::string why;
    EXPECT_FALSE(ParseDfuInterface(Config({Interface(0, 0, 0, 0x03)}), &info, &why));
    EXPECT_NE(why.find("no DFU interface"), std::string::npos) << why;
    // A functional descriptor too short even for DFU 1.0.
    EXPECT_FALSE(ParseDfuInterface(Config({Interface(0, 0, 2), Functional(5)}), &info, &why));
}

}  // namespace
}  // namespace dfulib
