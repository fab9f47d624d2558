// A plain DFU 1.1 device of the simulator (named partitions, no address
// commands), driven through the simulator's backend as a host would.
#include <gtest/gtest.h>

#include <functional>

#include "dfulib/sim_unit.h"
#include "support/table_rows.h"

namespace dfulib::sim {
namespace {

using table_rows::PrintTo;
using unittest::Exchange;
using unittest::Told;
using unittest::Unit;

// Two partitions of 600 bytes.
SimConfig Plain(std::uint64_t capacity = 600) { return unittest::SmallPlain({{"boot", capacity}, {"data", capacity}}); }

// Blocks are filled with one value each, so a later read of the partition shows which block a byte
// came from.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// Appends the parts in the order given, to build what a partition should hold after several
// blocks.
std::vector<std::uint8_t> Joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// One fixture for three tables: block numbers, refusals and manifestation. Each row carries its
// change to the configuration, the requests to make and the answers expected.
class PlainExchange : public ::testing::TestWithParam<unittest::Exchange> {};

// Every row starts from a new two-partition configuration. The whole list of answers is compared,
// so one answer too many or too few fails as well as a wrong one.
TEST_P(PlainExchange, AnswersAsTheDeviceReadsTheProtocol) { EXPECT_EQ(unittest::Answers(Plain(), GetParam()), GetParam().answers); }

// Block numbers from 0, as the strict reading checks them or a lenient
// device takes any.
INSTANTIATE_TEST_SUITE_P(
    BlockNumbers, PlainExchange,
    ::testing::Values(
        Exchange{"StrictTakes0Then1Then2", {},
                 [](Unit& u) {
                     // 256 + 256 + 88 fills the 600 bytes exactly. A block shorter than the
                     // transfer size is taken like the others and does not end the download; the
                     // zero-length DNLOAD does that.
                     return std::vector<std::string>{u.Write(0, Bytes(256, 1)), u.Write(1, Bytes(256, 2)),
                                                     u.Write(2, Bytes(88, 3))};
                 },
                 {"dfuDNLOAD-IDLE 0", "dfuDNLOAD-IDLE 0", "dfuDNLOAD-IDLE 0"}},
        Exchange{"StrictStallsAGap", {},
                 [](Unit& u) {
                     // Block 1 is left out. The stall itself carries no reason, so the GETSTATUS
                     // after it is needed to see status 15, errSTALLEDPKT in DFU 1.1.
                     return std::vector<std::string>{u.Write(0, Bytes(256, 1)), u.Write(2, Bytes(256, 2)),
                                                     u.Status()};
                 },
                 {"dfuDNLOAD-IDLE 0", "stalled", "dfuERROR 0 status 15"}},
        Exchange{"StrictStallsARepeat", {},
                 [](Unit& u) {
                     // Same number and same bytes: the strict device does not take a repeat as a
                     // harmless retry.
                     return std::vector<std::string>{u.Write(0, Bytes(256, 1)), u.Write(0, Bytes(256, 1))};
                 },
                 {"dfuDNLOAD-IDLE 0", "stalled"}},
        Exchange{"StrictStallsAFirstBlockThatIsNot0", {},
                 [](Unit& u) { return std::vector<std::string>{u.Write(1, Bytes(256, 1))}; }, {"stalled"}},
        Exchange{"StrictStallsAnUploadOutOfTurn", {},
                 [](Unit& u) {
                     // The first read has to be a full 256 bytes, since a short answer would end
                     // the upload. Block 2 then comes where block 1 is due.
                     return std::vector<std::string>{u.Upload(0, 256) ? "read" : "stalled",
                                                     u.Upload(2, 256) ? "read" : "stalled"};
                 },
                 {"read", "stalled"}},
        Exchange{"AnyNumberGoesInArrivalOrder",
                 [](SimConfig& c) { c.plain.checkBlockNumbers = false; },
                 [](Unit& u) {
                     // The numbers 5, 5, 1 repeat and go backwards, yet the data lands at offsets
                     // 0, 256 and 512. Comparing all 600 bytes proves that the number plays no
                     // part in the placement.
                     return std::vector<std::string>{
                         u.Write(5, Bytes(256, 1)), u.Write(5, Bytes(256, 2)), u.Write(1, Bytes(88, 3)),
                         u.device->ReadPartition(0, 0, 600) == Joined({Bytes(256, 1), Bytes(256, 2), Bytes(88, 3)})
                             ? "in order"
                             : "misplaced"};
                 },
                 {"dfuDNLOAD-IDLE 0", "dfuDNLOAD-IDLE 0", "dfuDNLOAD-IDLE 0", "in order"}}),
    table_rows::ByName());

// What a plain device refuses, each stall leaving dfuERROR until CLRSTATUS.
INSTANTIATE_TEST_SUITE_P(
    Refused, PlainExchange,
    ::testing::Values(
        Exchange{"ZeroLengthDownloadInDfuIdle", {},
                 [](Unit& u) { return std::vector<std::string>{Told(u.Out(kDfuDnload, 0)), u.Status()}; },
                 {"stalled", "dfuERROR 0 status 15"}},
        Exchange{"BlockAboveTransferSize", {},
                 [](Unit& u) { return std::vector<std::string>{u.Write(0, Bytes(257, 1))}; }, {"stalled"}},
        Exchange{"UploadAboveTransferSize", {},
                 [](Unit& u) { return std::vector<std::string>{u.Upload(0, 257) ? "read" : "stalled"}; },
                 {"stalled"}},
        Exchange{"UploadInDnloadIdle", {},
                 [](Unit& u) {
                     // The written block leaves the device in dfuDNLOAD-IDLE, where an UPLOAD is
                     // out of place. CLRSTATUS is what brings it back from dfuERROR to dfuIDLE.
                     return std::vector<std::string>{u.Write(0, Bytes(256, 1)), u.Upload(0, 256) ? "read" : "stalled",
                                                     u.Status(), Told(u.Out(kDfuClrStatus, 0)), u.Status()};
                 },
                 {"dfuDNLOAD-IDLE 0", "stalled", "dfuERROR 0 status 15", "ok", "dfuIDLE 0"}},
        Exchange{"DownloadInUploadIdle", {},
                 [](Unit& u) {
                     // 256 of 600 bytes is a full answer, so the upload is still open when the
                     // DNLOAD arrives. One byte is enough to be refused, so its size cannot be the
                     // reason.
                     return std::vector<std::string>{u.Upload(0, 256) ? "read" : "stalled", u.Write(0, Bytes(1, 1))};
                 },
                 {"read", "stalled"}},
        Exchange{"UploadOfAWriteOnlyPartition",
                 [](SimConfig& c) { c.partitions[0].readable = false; },
                 [](Unit& u) { return std::vector<std::string>{u.Upload(0, 256) ? "read" : "stalled"}; },
                 {"stalled"}},
        Exchange{"BlockOfAReadOnlyPartition",
                 [](SimConfig& c) { c.partitions[0].writable = false; },
                 [](Unit& u) {
                     // DNLOAD and GETSTATUS are sent apart because the transfer itself is
                     // accepted: the refusal shows only in the status, 3 for errWRITE. A host that
                     // looked at the transfer alone would miss it.
                     return std::vector<std::string>{Told(u.Out(kDfuDnload, 0, Bytes(16, 1))), u.Status(),
                                                     u.device->PartitionLength(0) == 0 ? "nothing written" : "written"};
                 },
                 {"ok", "dfuERROR 0 status 3", "nothing written"}},
        Exchange{"BlockPastTheCapacity", {},
                 [](Unit& u) {
                     // The first two blocks take 512 bytes, and 100 more would reach 612 of 600.
                     // As with a read-only partition, the DNLOAD is accepted and the next
                     // GETSTATUS tells the error, here 8 for errADDRESS.
                     return std::vector<std::string>{u.Write(0, Bytes(256, 1)), u.Write(1, Bytes(256, 2)),
                                                     Told(u.Out(kDfuDnload, 2, Bytes(100, 3))), u.Status()};
                 },
                 {"dfuDNLOAD-IDLE 0", "dfuDNLOAD-IDLE 0", "ok", "dfuERROR 0 status 8"}},
        Exchange{"DetachInDfuMode", {},
                 [](Unit& u) { return std::vector<std::string>{Told(u.Out(kDfuDetach, 1000))}; }, {"stalled"}}),
    table_rows::ByName());

// The answers that follow the zero-length DNLOAD, each GETSTATUS waiting the
// poll time-out the one before asked.
INSTANTIATE_TEST_SUITE_P(
    Manifestation, PlainExchange,
    ::testing::Values(
        Exchange{"TolerantStaysAndCanBeRead",
                 [](SimConfig& c) { c.plain.manifestMs = 50; },
                 [](Unit& u) {
                     u.Write(0, Bytes(16, 1));
                     // The zero-length DNLOAD ends the download and takes the next block number, 1
                     // after block 0. At least one data block must come first, since in dfuIDLE a
                     // zero-length one is stalled.
                     u.Out(kDfuDnload, 1);
                     std::vector<std::string> a = u.Poll();
                     // Reading at once, with no reset between, shows that the device is truly back
                     // in dfuIDLE.
                     a.push_back(u.Upload(0, 256) ? "read" : "stalled");
                     return a;
                 },
                 {"dfuMANIFEST 50", "dfuIDLE 0", "read"}},
        Exchange{"NotTolerantWaitsForAReset",
                 [](SimConfig& c) {
                     // Without kAttrManifestationTolerant the device goes to
                     // dfuMANIFEST-WAIT-RESET after its work and not to dfuIDLE.
                     c.attributes = kAttrCanDnload | kAttrCanUpload;
                     c.plain.manifestMs = 50;
                 },
                 [](Unit& u) {
                     u.Write(0, Bytes(16, 1));
                     u.Out(kDfuDnload, 1);
                     std::vector<std::string> a = u.Poll();
                     // Asking again moves nothing on: without kAttrWillDetach the device waits in
                     // this state for the bus reset.
                     a.push_back(u.Status());
                     a.push_back(u.Upload(0, 256) ? "read" : "stalled");
                     // The stalled UPLOAD does not turn this state into dfuERROR, unlike a stall
                     // during a download, so CLRSTATUS is no way out of it.
                     a.push_back(u.Status());
                     a.push_back(Told(u.usb->Reset()));
                     return a;
                 },
                 {"dfuMANIFEST 50", "dfuMANIFEST-WAIT-RESET 0", "dfuMANIFEST-WAIT-RESET 0", "stalled",
                  "dfuMANIFEST-WAIT-RESET 0", "gone"}},
        Exchange{"WillDetachLeavesOnceItSaidSo",
                 [](SimConfig& c) { c.attributes = kAttrCanDnload | kAttrWillDetach; },
                 [](Unit& u) {
                     u.Write(0, Bytes(16, 1));
                     u.Out(kDfuDnload, 1);
                     std::vector<std::string> a = u.Poll();
                     // The device reports dfuMANIFEST-WAIT-RESET once and is gone at the next
                     // request, with no reset from the host. A host must therefore take "gone"
                     // here as the normal end.
                     a.push_back(u.Status());
                     return a;
                 },
                 {"dfuMANIFEST 0", "dfuMANIFEST-WAIT-RESET 0", "gone"}},
        Exchange{"BusyThenIdle",
                 [](SimConfig& c) {
                     // This device shows its manifestation as dfuDNBUSY and never reports
                     // dfuMANIFEST, so a host that insists on seeing that state would misjudge a
                     // good download.
                     c.plain.manifest = SimManifest::BusyThenIdle;
                     c.plain.manifestMs = 30;
                 },
                 [](Unit& u) {
                     u.Write(0, Bytes(16, 1));
                     u.Out(kDfuDnload, 1);
                     return u.Poll();
                 },
                 {"dfuDNBUSY 30", "dfuDNBUSY 30", "dfuIDLE 0"}},
        Exchange{"ImageRejected",
                 [](SimConfig& c) { c.plain.manifest = SimManifest::Error; },
                 [](Unit& u) {
                     u.Write(0, Bytes(16, 1));
                     u.Out(kDfuDnload, 1);
                     std::vector<std::string> a = u.Poll();
                     // The rejection, status 10 or errFIRMWARE, comes as the first answer after
                     // the zero-length DNLOAD. It can be cleared like any other error and leaves
                     // the device usable.
                     a.push_back(Told(u.Out(kDfuClrStatus, 0)));
                     a.push_back(u.Status());
                     return a;
                 },
                 {"dfuERROR 0 status 10", "ok", "dfuIDLE 0"}},
        Exchange{"VanishesWithoutAWord",
                 [](SimConfig& c) { c.plain.manifest = SimManifest::Vanish; },
                 [](Unit& u) {
                     u.Write(0, Bytes(16, 1));
                     u.Out(kDfuDnload, 1);
                     std::vector<std::string> a = u.Poll();
                     // A failed request only tells that the device did not answer; the empty
                     // interface list shows that it has left the bus.
                     a.push_back(u.bus->Interfaces().empty() ? "off the bus" : "listed");
                     return a;
                 },
                 {"gone", "off the bus"}},
        Exchange{"EarlyPollStalled",
                 [](SimConfig& c) { c.plain.manifestMs = 50; },
                 [](Unit& u) {
                     u.Write(0, Bytes(16, 1));
                     u.Out(kDfuDnload, 1);
                     std::vector<std::string> a{u.Status()};
                     // 49 of the 50 ms asked for: one millisecond too early is already a stall.
                     u.clock->Advance(49);
                     a.push_back(u.Status());
                     return a;
                 },
                 {"dfuMANIFEST 50", "stalled"}}),
    table_rows::ByName());

// A block's GETSTATUS starts its work and asks for its length; the first
// block also pays the partition's erase.
TEST(PlainDevice, ABlockIsBusyForItsWorkThenIdleAndAnEarlyPollIsStalled) {
    // A device may name its busy state either way, and the times and the stall must not depend on
    // which.
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "answers dfuDNLOAD-SYNC" : "answers dfuDNBUSY");
        SimConfig config = Plain();
        config.timing.programMsPerBlock = 3;
        config.timing.eraseBaseMs = 5;
        config.timing.eraseUsPerKib = 2000;  // 0 KiB of a 600-byte partition: nothing more
        config.plain.syncWhileBusy = sync;
        Unit unit(config);
        const std::string busy = sync ? "dfuDNLOAD-SYNC" : "dfuDNBUSY";
        ASSERT_EQ(unit.Out(kDfuDnload, 0, Bytes(256, 1)), UsbStatus::Ok);
        // The first block pays erase and program together: 5 + 3 = 8 ms. The second, below, asks
        // only its own 3 ms.
        EXPECT_EQ(unit.Poll(), (std::vector<std::string>{busy + " 8", "dfuDNLOAD-IDLE 0"}));
        ASSERT_EQ(unit.Out(kDfuDnload, 1, Bytes(256, 2)), UsbStatus::Ok);
        EXPECT_EQ(unit.Status(), busy + " 3");
        // 2 of the 3 ms, so the next GETSTATUS comes early.
        unit.clock->Advance(2);
        EXPECT_EQ(unit.Status(), "stalled");
        EXPECT_EQ(unit.device->State(), kStateError);
        // The sum of the time-outs asked for: 8 + 3 = 11. The idle answer adds 0 and the stalled
        // poll adds nothing.
        EXPECT_EQ(unit.device->Stats().pollTimeoutMs, 11u);
    }
}

// The first block empties the partition, and erases it unless told not to.
TEST(PlainDevice, TheFirstBlockEmptiesThePartitionAndErasesItWhenItShould) {
    for (const bool erase : {true, false}) {
        SCOPED_TRACE(erase ? "erases" : "does not erase");
        SimConfig config = Plain();
        config.plain.eraseAtFirstBlock = erase;
        Unit unit(config);
        // 550 of 600 bytes, so that after the 512 bytes written below two different remains are
        // left: 38 loaded bytes and 50 never touched since power-up.
        ASSERT_TRUE(unit.device->LoadPartition(0, Bytes(550, 0x11)));
        ASSERT_TRUE(unit.device->LoadPartition(1, Bytes(10, 0x22)));
        EXPECT_EQ(unit.device->PartitionLength(0), 550u);
        EXPECT_EQ(unit.Write(0, Bytes(256, 0xAA)), "dfuDNLOAD-IDLE 0");
        EXPECT_EQ(unit.Write(1, Bytes(256, 0xBB)), "dfuDNLOAD-IDLE 0");
        // The length counts from the new first block, 2 * 256 = 512, even where the old bytes are
        // still in the memory.
        EXPECT_EQ(unit.device->PartitionLength(0), 512u);
        EXPECT_EQ(unit.device->ReadPartition(0, 256, 256), Bytes(256, 0xBB));
        // Offsets 512 to 549 held 0x11. Only an erase changes them, since neither block reaches
        // that far.
        EXPECT_EQ(unit.device->ReadPartition(0, 512, 38), Bytes(38, erase ? 0xFF : 0x11));
        // Offsets 550 to 599 were never loaded: 0x00 from power-up, or 0xFF once the whole
        // partition is erased and not just its used part.
        EXPECT_EQ(unit.device->ReadPartition(0, 550, 50), Bytes(50, erase ? 0xFF : 0x00));
        EXPECT_EQ(unit.device->ReadPartition(1, 0, 10), Bytes(10, 0x22));  // another partition
        // Two blocks but one erase, so the second block must not start another and wipe the first.
        EXPECT_EQ(unit.device->Stats().erases, erase ? 1u : 0u);
        EXPECT_EQ(unit.device->ReadPartition(0, 590, 11), std::nullopt);  // past its capacity
    }
}

// An UPLOAD reads the selected partition from its start and ends on the
// first short answer.
struct UploadEnd {
    const char* name;
    // Whether reading goes on to the partition's capacity or stops at the bytes written.
    PartitionEnd end;
    // How the end is told when the data stops exactly on a block boundary: by an answer of 0 bytes
    // or by a stall.
    FullBlockEnd fullBlock;
    // Bytes loaded into partition 1 before the upload; 0 leaves it empty.
    std::size_t written;
    std::vector<int> answers;  // bytes of each UPLOAD of 256, -1 stalled
};

class PlainUpload : public ::testing::TestWithParam<UploadEnd> {};

TEST_P(PlainUpload, EndsWhereThePartitionSaysItDoes) {
    const UploadEnd& row = GetParam();
    SimConfig config = Plain();
    // Partition 1 is used and not the default 0, so the test also depends on the alternate setting
    // choosing what is read.
    config.partitions[1].uploadEnd = row.end;
    config.plain.fullBlockEnd = row.fullBlock;
    Unit unit(config);
    std::vector<std::uint8_t> written(row.written);
    // The product is cut to a byte: at i = 37 it is 259 and 3 is stored.
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(unit.device->LoadPartition(1, written));
    ASSERT_EQ(unit.usb->SetAltSetting(0, 1), UsbStatus::Ok);
    std::vector<int> answers;
    std::vector<std::uint8_t> read;
    // Five blocks are more than any row needs, so a device that never ended its upload would fail
    // on the answers and not hang the test.
    for (std::uint16_t block = 0; block < 5; ++block) {
        const auto got = unit.Upload(block, 256);
        answers.push_back(got ? static_cast<int>(got->size()) : -1);
        if (!got) break;
        read.insert(read.end(), got->begin(), got->end());
        if (got->size() < 256) break;
    }
    EXPECT_EQ(answers, row.answers);
    // After a stall the device is not in dfuIDLE, so the state and the content are checked only
    // for rows that end with a short answer. back() needs every row to list at least one answer.
    if (row.answers.back() >= 0) {
        EXPECT_EQ(unit.State(), kStateDfuIdle);
        // This matters for the Capacity row, where 600 bytes are read but 300 were loaded: the
        // other 300 are expected as zeros. In the other rows checked here the sizes already agree.
        written.resize(read.size(), 0x00);  // what the power-up left
        EXPECT_EQ(read, written);
    }
    // Holds for the stalled row too: its two full blocks count 512 and the stall adds nothing.
    EXPECT_EQ(unit.device->Stats().uploadBytes, read.size());
}

// With blocks of 256, the capacity of 600 reads as 256 + 256 + 88 and 300 written bytes as 256 +
// 44. 512 is two full blocks, so the host can learn of the end only from a third request.
INSTANTIATE_TEST_SUITE_P(
    Ends, PlainUpload,
    ::testing::Values(UploadEnd{"Capacity", PartitionEnd::Capacity, FullBlockEnd::ShortAnswer, 300, {256, 256, 88}},
                      UploadEnd{"Written", PartitionEnd::Written, FullBlockEnd::ShortAnswer, 300, {256, 44}},
                      UploadEnd{"NothingWritten", PartitionEnd::Written, FullBlockEnd::ShortAnswer, 0, {0}},
                      UploadEnd{"FullBlockThenNothing", PartitionEnd::Written, FullBlockEnd::ShortAnswer, 512,
                                {256, 256, 0}},
                      UploadEnd{"FullBlockThenAStall", PartitionEnd::Written, FullBlockEnd::Stall, 512,
                                {256, 256, -1}}),
    table_rows::ByName());

// Block numbers are 16 bits: after 65535 comes 0.
TEST(PlainDevice, BlockNumbersWrapAround) {
    // With one byte a block, the wrap needs more than 65536 bytes of partition, or the upload
    // would end before the numbers do.
    SimConfig config = Plain(70000);
    config.transferSize = 1;
    Unit unit(config);
    // The counter is wider than a block number on purpose: a 16-bit one would go from 65535 back
    // to 0 and the loop would never end.
    for (std::uint32_t n = 0; n <= 65535; ++n)
        ASSERT_EQ(unit.Upload(static_cast<std::uint16_t>(n), 1), Bytes(1, 0)) << n;
    EXPECT_EQ(unit.Upload(0, 1), Bytes(1, 0));
    // Block 1 is due after the wrapped 0, so the stall shows that the numbers are still checked
    // after the wrap.
    EXPECT_EQ(unit.Upload(2, 1), std::nullopt);
}

// The faults of SimFaults that make sense without address commands.
TEST(PlainDevice, FaultsWorkOnItsBlocks) {
    struct Case {
        const char* name;
        std::function<void(SimFaults&)> fault;
        std::vector<std::string> answers;  // of blocks 0, 1, 2
    };
    // Both counts start at 1. Block 0 takes three requests, its DNLOAD and two GETSTATUS, so
    // request 4 is the DNLOAD of block 1. "Block 2" is the second block sent, number 1 on the
    // wire.
    const std::vector<Case> cases = {
        {"stall at request 4", [](SimFaults& f) { f.stallAtRequest = 4; },
         {"dfuDNLOAD-IDLE 0", "stalled", "stalled"}},  // the second block's DNLOAD; then dfuERROR
        {"error at block 2", [](SimFaults& f) { f.errorAtBlock = 2; },
         {"dfuDNLOAD-IDLE 0", "dfuERROR 0 status 6", "stalled"}},
        {"disconnect at block 2", [](SimFaults& f) { f.disconnectAtBlock = 2; },
         {"dfuDNLOAD-IDLE 0", "gone", "gone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config = Plain();
        // The fault has to be in the configuration before the device is made from it.
        c.fault(config.faults);
        Unit unit(config);
        std::vector<std::string> answers;
        // Three blocks of 100 bytes stay well inside the 600, so only the fault can cause a
        // refusal. The loop goes on after a failure to show what the device answers next.
        for (std::uint16_t block = 0; block < 3; ++block) answers.push_back(unit.Write(block, Bytes(100, 1)));
        EXPECT_EQ(answers, c.answers);
    }
    SimConfig config = Plain();
    config.faults.stayBusy = true;
    Unit busy(config);
    ASSERT_EQ(busy.Out(kDfuDnload, 0, Bytes(1, 1)), UsbStatus::Ok);
    // The device never leaves dfuDNBUSY, so the polling is limited to three rounds.
    EXPECT_EQ(busy.Poll(3), (std::vector<std::string>(3, "dfuDNBUSY 0")));
}

TEST(PlainDevice, EachPartitionIsAnAlternateSettingNamedByItsString) {
    // The simulator's own three-partition configuration, not the two-partition helper of this
    // test.
    Unit uboot(SimConfig::Plain());
    const unittest::Described d = uboot.Describe();
    ASSERT_EQ(d.interfaces.size(), 3u);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < d.interfaces.size(); ++k) {
        // The interface number, the alternate setting, then class 0xFE, subclass 0x01 and protocol
        // 0x02 for DFU mode, and last the string index. The indexes run from 4, so alternate 2 is
        // named by string 6.
        EXPECT_EQ(d.interfaces[k], (std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(k), 0xFE, 0x01, 0x02,
                                                             static_cast<std::uint8_t>(4 + k)}));
        names.push_back(uboot.String(d.interfaces[k][5]));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"u-boot", "kernel", "rootfs"}));
    // attributes 0x07, wDetachTimeOut 255, wTransferSize 4096, DFU 1.1
    EXPECT_EQ(d.functional, (std::vector<std::uint8_t>{9, 0x21, 0x07, 255, 0, 0x00, 0x10, 0x10, 0x01}));
    // Three partitions give alternates 0 to 2, so 3 is the first that does not exist.
    EXPECT_EQ(uboot.usb->SetAltSetting(0, 3), UsbStatus::Stall);

    Unit zephyr(SimConfig::Zephyr());
    EXPECT_EQ(zephyr.String(4), "image_0");
    EXPECT_EQ(zephyr.Write(0, Bytes(16, 1)), "dfuERROR 0 status 3");  // the running image
    // The refused write left dfuERROR, which must be cleared before the device takes another
    // download. Numbering then starts again at block 0.
    ASSERT_EQ(zephyr.Out(kDfuClrStatus, 0), UsbStatus::Ok);
    ASSERT_EQ(zephyr.usb->SetAltSetting(0, 1), UsbStatus::Ok);
    EXPECT_EQ(zephyr.Write(0, Bytes(16, 1)), "dfuDNLOAD-IDLE 0");
}

TEST(PlainDevice, TheFunctionalDescriptorAndProtocolAreAsConfigured) {
    struct Case {
        std::uint8_t length;
        std::uint8_t protocol;
        std::vector<std::uint8_t> functional;
    };
    // The transfer size of 256 is sent low byte first, as 0, 1. The 7-byte descriptor ends there
    // and lacks the DFU version 0x10, 0x01; length 0 means no descriptor at all.
    for (const Case& c : {Case{9, 2, {9, 0x21, 0x07, 255, 0, 0, 1, 0x10, 0x01}}, Case{7, 0, {7, 0x21, 0x07, 255, 0, 0, 1}},
                          Case{0, 2, {}}}) {
        SCOPED_TRACE(c.length);
        SimConfig config = Plain();
        config.functionalLength = c.length;
        config.dfuProtocol = c.protocol;
        Unit unit(config);
        const unittest::Described d = unit.Describe();
        EXPECT_EQ(d.functional, c.functional);
        // The protocol byte is read from the second alternate, so the setting has to reach more
        // than the first.
        EXPECT_EQ(d.interfaces.at(1).at(4), c.protocol);
    }
}

// Over 64 MiB the partitions live in a file: a 256 MiB partition written
// and read at both ends.
TEST(PlainDevice, APartitionOf256MiBIsWrittenAndReadAtBothEnds) {
    constexpr std::uint64_t kSize = 256u << 20;
    SimConfig config = Plain();
    config.transferSize = 4096;
    // Readable, writable, and ending at the written length, which the uploads at the end of the
    // test rely on.
    config.partitions = {{"rootfs", kSize, true, true, PartitionEnd::Written}};
    Unit unit(config);
    std::vector<std::vector<std::uint8_t>> head;
    for (std::uint16_t block = 0; block < 3; ++block) {
        head.push_back(Bytes(4096, static_cast<std::uint8_t>(0x30 + block)));
        ASSERT_EQ(unit.Write(block, head.back()), "dfuDNLOAD-IDLE 0");
    }
    // Ends the download as block 3, after 0 to 2. The device must be back in dfuIDLE before the
    // uploads below can start.
    ASSERT_EQ(unit.Out(kDfuDnload, 3), UsbStatus::Ok);
    EXPECT_EQ(unit.Poll(), (std::vector<std::string>{"dfuMANIFEST 0", "dfuIDLE 0"}));
    const std::vector<std::uint8_t> tail = Bytes(8192, 0x5A);
    ASSERT_TRUE(unit.device->LoadPartition(0, tail, kSize - tail.size()));
    EXPECT_FALSE(unit.device->LoadPartition(0, Bytes(1, 0), kSize));
    // The length is where the furthest byte ends, not how many were put there: only 12288 + 8192
    // bytes were, but the last of them sits at the very end.
    EXPECT_EQ(unit.device->PartitionLength(0), kSize);
    EXPECT_EQ(unit.device->ReadPartition(0, kSize - tail.size(), tail.size()), tail);
    EXPECT_EQ(unit.device->ReadPartition(0, 3 * 4096, 4096), Bytes(4096, 0xFF));  // erased, never written
    for (std::uint16_t block = 0; block < 3; ++block) EXPECT_EQ(unit.Upload(block, 4096), head[block]);
    // Offset 12288 is past the downloaded blocks but inside the length, which the tail moved to
    // the end. The answer is therefore a full block of erased bytes and not an empty one.
    EXPECT_EQ(unit.Upload(3, 4096), Bytes(4096, 0xFF));
}

TEST(PlainDevice, ConfigurationsThatAreNoPlainDeviceAreRefused) {
    const std::vector<std::pair<const char*, std::function<void(SimConfig&)>>> cases = {
        {"alternates too", [](SimConfig& c) { c.alternates = SimConfig::Ostrel().alternates; }},
        {"an empty partition", [](SimConfig& c) { c.partitions[1].capacity = 0; }},
        {"a partition over 4 GiB", [](SimConfig& c) { c.partitions[0].capacity = (std::uint64_t{4} << 30) + 1; }},
        {"a functional descriptor of 8 bytes", [](SimConfig& c) { c.functionalLength = 8; }},
        {"plugged in showing no face", [](SimConfig& c) { c.startMode = SimMode::Absent; }},
        {"a HID device with partitions", [](SimConfig& c) { c.kind = InterfaceKind::Hid; }},
    };
    // Each case makes one change to a configuration that is otherwise accepted, so that change
    // alone can be the reason for the refusal.
    for (const auto& [name, configure] : cases) {
        SimConfig config = Plain();
        configure(config);
        std::string why;
        EXPECT_EQ(SimDevice::Create(config, std::make_shared<SimClock>(), &why), nullptr) << name;
        // A refusal must give its reason in words as well as a null device.
        EXPECT_FALSE(why.empty()) << name;
    }
}

}  // namespace
}  // namespace dfulib::sim
