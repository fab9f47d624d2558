/*
 * Checks how image elements are fitted to a device's sectors, first through the planning functions
 * and then through the library calls built on them. Sectors parsed from a layout string and a list
 * of elements go into PlanPass, which returns the touched sectors and the merged data runs, or an
 * unusable plan with a reason. PlanRead, ExpectedContent and MarkBlankSectors cover reading back,
 * comparing and skipping erases. The FilterCall tests then filter duplicates of one stored image,
 * and look at the plan kept with each duplicate, its reported size and the diagnostics.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dfulib/image_filter.h"
#include "dfulib/read_plan.h"
#include "dfulib/library.h"
#include "dfulib/file_fixtures.h"

namespace dfulib {
namespace {

using testing::Element;
using testing::kFlashLayout;
using testing::Pattern;
using testing::Sectors;

std::vector<std::uint8_t> Concat(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Start addresses of the sectors a plan touches.
std::vector<std::uint32_t> Addresses(const ImagePlan& plan) {
    std::vector<std::uint32_t> out;
    for (const PlanSector& s : plan.sectors) out.push_back(s.address);
    return out;
}

// The size check is fatal because the loop indexes both lists. It ends only this helper, so the
// calling test carries on after a mismatch. Runs are compared by position, which makes address
// order part of what is checked.
void ExpectRuns(const ImagePlan& plan, const std::vector<ImageElement>& expected) {
    ASSERT_EQ(plan.writeRuns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(plan.writeRuns[i].address, expected[i].address) << "run " << i;
        EXPECT_EQ(plan.writeRuns[i].data, expected[i].data) << "run " << i;
    }
}

TEST(PlanPass, UnalignedCrossingAndSharedSectorsEraseOnceAndKeepEveryByte) {
    const auto flash = Sectors(kFlashLayout);
    // a crosses from sector 0 into sector 1; b shares sector 1 with a, after a
    // gap; c crosses from the 64 KB sector into the first 128 KB one.
    const ImageElement a = Element(0x08003F00, 0x200, 1);
    // With a ending at 0x080040FF and b starting at 0x08004400, both lie in the sector at
    // 0x08004000, yet they stay separate runs because of the gap. The sector must still be listed
    // once, or it would be erased twice.
    const ImageElement b = Element(0x08004400, 0x100, 2);
    const ImageElement c = Element(0x0801FFF0, 0x20, 3);
    const std::vector<ImageElement> elements = {c, a, b};  // order in the file does not matter

    const ImagePlan erase = PlanPass(elements, flash, kOperationErase, 0, "Internal Flash");
    EXPECT_TRUE(erase.usable) << erase.reason;
    EXPECT_EQ(erase.operation, kOperationErase);
    // Four sectors for three elements: a touches the first two, b adds none, and c, from
    // 0x0801FFF0 to 0x0802000F, touches the last two.
    EXPECT_EQ(Addresses(erase), (std::vector<std::uint32_t>{0x08000000, 0x08004000, 0x08010000, 0x08020000}));
    ExpectRuns(erase, {a, b, c});  // what the erased sectors are to hold

    const ImagePlan write = PlanPass(elements, flash, kOperationUpgrade, 0, "Internal Flash");
    EXPECT_TRUE(write.usable) << write.reason;
    EXPECT_EQ(write.operation, kOperationUpgrade);
    // Both passes must plan the same sectors, so that nothing is written to a sector the erase
    // pass did not consider.
    EXPECT_EQ(Addresses(write), Addresses(erase));
    ExpectRuns(write, {a, b, c});
}

TEST(PlanPass, AdjacentElementsBecomeOneRunAndGapsSeparateRuns) {
    const auto flash = Sectors(kFlashLayout);
    const ImageElement first = Element(0x08000000, 0x100, 1);
    const ImageElement second = Element(0x08000100, 0x4000, 2);  // runs on into sector 1
    // Its address falls inside the first element, but with no bytes it neither counts as an
    // overlap nor splits the run.
    const ImageElement empty = Element(0x08000050, 0, 9);       // places nothing
    const ImageElement later = Element(0x08060000, 0x10, 3);
    const ImagePlan write = PlanPass(std::vector{later, second, empty, first}, flash, kOperationUpgrade, 0, "F");
    ASSERT_TRUE(write.usable) << write.reason;
    // The first element ends at 0x080000FF and the second starts at 0x08000100, so they merge into
    // one run of 0x4100 bytes that reaches into the sector at 0x08004000.
    ExpectRuns(write, {ImageElement{0x08000000, Concat(first.data, second.data)}, later});

    const ImagePlan erase = PlanPass(std::vector{later, second, empty, first}, flash, kOperationErase, 0, "F");
    EXPECT_EQ(Addresses(erase), (std::vector<std::uint32_t>{0x08000000, 0x08004000, 0x08060000}));
}

TEST(PlanPass, FirmwareOnTheRealisticMapErasesTheSectorsItCovers) {
    const auto flash = Sectors(kFlashLayout);
    // 300 KB fill the four 16 KB sectors, the 64 KB one and the first 128 KB one, 256 KB in all.
    // The remaining 44 KB fall in the sector at 0x08040000, which is erased whole although only
    // partly covered.
    const std::vector<ImageElement> firmware = {Element(0x08000000, 300 * 1024, 4)};  // ends at 0x0804B000
    const ImagePlan erase = PlanPass(firmware, flash, kOperationErase, 0, "Internal Flash");
    EXPECT_EQ(Addresses(erase), (std::vector<std::uint32_t>{0x08000000, 0x08004000, 0x08008000, 0x0800C000,
                                                            0x08010000, 0x08020000, 0x08040000}));
    const ImagePlan write = PlanPass(firmware, flash, kOperationUpgrade, 0, "Internal Flash");
    ExpectRuns(write, firmware);

    // The whole flash, to its last byte.
    const std::vector<ImageElement> full = {Element(0x08000000, 1024 * 1024, 5)};
    // An element ending exactly at the end of the last sector is still inside: 4 x 16, 64 and 7 x
    // 128 KB make 1024 KB in 12 sectors.
    EXPECT_EQ(PlanPass(full, flash, kOperationErase, 0, "F").sectors.size(), 12u);
    EXPECT_TRUE(PlanPass(full, flash, kOperationUpgrade, 0, "F").usable);
}

// One input that PlanPass must turn down, with the full reason it must give. The text is compared
// exactly, so rewording a reason means changing it here as well.
struct Refusal {
    const char* what;
    const char* layout;
    std::vector<ImageElement> elements;
    std::uint32_t operation;
    std::string reason;
};

TEST(PlanPass, DataThatCannotBePlacedMakesThePlanUnusableWithAReason) {
    const char* kReadOnlyFirst = "@Boot/0x08000000/1*16Ka,3*16Kg";
    const char* kOtpAfter = "@Flash/0x08000000/1*16Kg/0x1FFF7800/1*528 f";
    // Reasons name the first offending byte: 0x20 bytes from 0x080FFFF0 leave the flash at
    // 0x08100000, and 0x211 bytes overrun a 528-byte sector by one, at 0x1FFF7A10. Elements keep
    // the index the caller gave them even though they are examined by address. In the overlap for
    // erase, the lower element was passed second, so the message names 1 before 0. The trailing
    // spaces in the name 'Internal Flash  ' come from the layout string.
    const Refusal cases[] = {
        {"past the end of the flash, write", kFlashLayout, {Element(0x080FFFF0, 0x20, 1)}, kOperationUpgrade,
         "element 0: expected its data inside the sectors of 'Internal Flash  ', found byte 0x08100000 outside every sector"},
        {"past the end of the flash, erase", kFlashLayout, {Element(0x080FFFF0, 0x20, 1)}, kOperationErase,
         "element 0: expected its data inside the sectors of 'Internal Flash  ', found byte 0x08100000 outside every sector"},
        {"below the flash", kFlashLayout, {Element(0x08000000, 4, 1), Element(0x07FFFFFF, 1, 2)}, kOperationUpgrade,
         "element 1: expected its data inside the sectors of 'Internal Flash  ', found byte 0x07FFFFFF outside every sector"},
        // The erase copy refuses too: erasing for data the write pass would
        // refuse would leave the device empty.
        {"read-only sector, write", kReadOnlyFirst, {Element(0x08003FF0, 0x20, 1)}, kOperationUpgrade,
         "element 0: expected byte 0x08003FF0 in a writable sector of 'Boot', found sector 0x08000000 (16384 bytes, type 'a')"},
        {"read-only sector, erase", kReadOnlyFirst, {Element(0x08004000, 0x10, 2), Element(0x08003FF0, 0x10, 1)},
         kOperationErase,
         "element 1: expected byte 0x08003FF0 in a writable sector of 'Boot', found sector 0x08000000 (16384 bytes, type 'a')"},
        {"outside every sector, after a sector that cannot be erased", kOtpAfter,
         {Element(0x1FFF7800, 0x211, 1)}, kOperationErase,
         "element 0: expected its data inside the sectors of 'Flash', found byte 0x1FFF7A10 outside every sector"},
        {"overlapping elements", kFlashLayout, {Element(0x08000000, 0x100, 1), Element(0x080000FF, 0x10, 2)},
         kOperationUpgrade,
         "elements 0 (0x08000000, 256 bytes) and 1 (0x080000FF, 16 bytes) overlap: expected each byte once"},
        {"overlapping elements, erase", kFlashLayout, {Element(0x08000010, 0x10, 1), Element(0x08000000, 0x100, 2)},
         kOperationErase,
         "elements 1 (0x08000000, 256 bytes) and 0 (0x08000010, 16 bytes) overlap: expected each byte once"},
        {"unknown operation", kFlashLayout, {Element(0x08000000, 4, 1)}, kOperationUpload,
         "operation: expected 3 (erase) or 4 (write), found 2"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryLayout layout;
        std::string why;
        ASSERT_TRUE(ParseMemoryLayout(c.layout, &layout, &why)) << why;
        const ImagePlan plan = PlanPass(c.elements, layout.sectors, c.operation, 0, layout.name);
        EXPECT_FALSE(plan.usable);
        EXPECT_EQ(plan.reason, c.reason);
        // A refused plan must hold no partial work, so even a caller that walks its sectors or
        // runs finds nothing to do.
        EXPECT_TRUE(plan.sectors.empty());
        EXPECT_TRUE(plan.writeRuns.empty());
    }
}

TEST(PlanPass, WritableSectorThatCannotBeErasedIsPlannedWithItsFlags) {
    // Type 'e' is readable and writable, not erasable: the erase pass passes
    // over it and the write pass writes it.
    const auto sectors = Sectors("@Flash/0x08000000/1*16Kg/0x1FFF7800/1*528 e");
    // The elements are passed with the higher address first, and the plan must still list sectors
    // and runs in ascending order, hence the swapped pair expected below.
    const std::vector<ImageElement> elements = {Element(0x1FFF7800, 0x10, 1), Element(0x08000000, 0x10, 2)};
    for (const std::uint32_t operation : {kOperationErase, kOperationUpgrade}) {
        const ImagePlan plan = PlanPass(elements, sectors, operation, 0, "Flash");
        EXPECT_TRUE(plan.usable) << plan.reason;
        ASSERT_EQ(plan.sectors.size(), 2u);
        EXPECT_EQ(plan.sectors[0].flags, kSectorReadable | kSectorErasable | kSectorWritable);
        EXPECT_EQ(plan.sectors[1].address, 0x1FFF7800u);
        EXPECT_EQ(plan.sectors[1].flags, kSectorReadable | kSectorWritable);
        ExpectRuns(plan, {elements[1], elements[0]});
    }
}

// A read-out the container could not hold, or over a map whose sectors
// overlap, is refused before anything is read; one that fits is planned
// whole, as stretches over the sectors it reads.
TEST(PlanRead, RefusesWhatNoContainerHoldsAndPlansTheRest) {
    const auto sectors = Sectors("@Flash /0x08000000/02*004Kg");
    // The last argument is the largest amount of data allowed, and it is inclusive: 0x2000 bytes
    // pass a limit of 0x2000 and fail one of 0x1FFF below. The two adjacent 4 KB sectors are read
    // as a single stretch.
    const ReadPlan fits = PlanRead(sectors, 0x08000000, 0x2000, 3, "Flash", 0x2000);
    ASSERT_TRUE(fits.plan.usable) << fits.plan.reason;
    EXPECT_EQ(fits.plan.operation, kOperationUpload);
    EXPECT_EQ(fits.plan.alternate, 3);
    ASSERT_EQ(fits.plan.readRuns.size(), 1u);
    EXPECT_EQ(fits.plan.readRuns[0].address, 0x08000000u);
    EXPECT_EQ(fits.plan.readRuns[0].size, 0x2000u);
    EXPECT_EQ(fits.plan.sectors.size(), 2u);
    EXPECT_TRUE(fits.leftOut.empty());

    const ReadPlan tooLarge = PlanRead(sectors, 0x08000000, 0x2000, 0, "Flash", 0x1FFF);
    EXPECT_FALSE(tooLarge.plan.usable);
    EXPECT_NE(tooLarge.plan.reason.find("more than a container file takes"), std::string::npos);
    EXPECT_TRUE(tooLarge.plan.readRuns.empty());

    auto overlapping = sectors;
    // The first sector runs to 0x08000FFF, so a second one starting at 0x08000800 shares half of
    // it. The generous limit in the next call leaves the overlap as the cause of the refusal, and
    // nothingInRange stays false because sectors do lie in the range.
    overlapping[1].StartAddress = 0x08000800;
    const ReadPlan overlap = PlanRead(overlapping, 0x08000000, 0x2000, 0, "Flash", 0x10000);
    EXPECT_FALSE(overlap.plan.usable);
    EXPECT_FALSE(overlap.nothingInRange);
    EXPECT_NE(overlap.plan.reason.find("do not overlap"), std::string::npos);
}

TEST(ExpectedContent, ImageBytesWhereRunsCoverTheRangeErasedValueElsewhere) {
    const std::vector<ImageElement> runs = {{0x100, {1, 2, 3}}, {0x105, {4}}, {0x200, {5, 6}}};
    // The buffer starts as zeros so that each 0xFF seen afterwards was written by the call. From
    // 0x101, the first run supplies 2 and 3, addresses 0x103 and 0x104 are a gap, 0x105 holds 4,
    // and the last three bytes are covered by no run.
    std::vector<std::uint8_t> out(8, 0);
    ExpectedContent(runs, 0x101, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 3, 0xFF, 0xFF, 4, 0xFF, 0xFF, 0xFF}));
    // The range now begins before a run and ends inside it: 0x1FF is erased, 0x200 gives 5, and
    // the 6 is cut off. Both bytes replace what the earlier call left there.
    ExpectedContent(runs, 0x1FF, std::span(out).first(2));
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 5);
}

// Only erasable sectors of the plan are marked blank, and what they hold
// is kept only inside them, adjacent stretches joined.
TEST(MarkBlankSectors, MarksErasableSectorsOfThePlanAndKeepsWhatTheyHold) {
    const auto sectors = Sectors("@Flash/0x08000000/3*1Kg/0x1FFF7800/1*1Ke");
    const std::vector<ImageElement> elements = {Element(0x08000000, 0xC00, 1), Element(0x1FFF7800, 0x10, 2)};
    ImagePlan plan = PlanPass(elements, sectors, kOperationUpgrade, 0, "Flash");
    ASSERT_TRUE(plan.usable) << plan.reason;
    // Given out of order and with two entries that must be dropped: 0x1FFF7800 belongs to a sector
    // of type 'e', which cannot be erased, and 0x08001000 is no sector of the plan.
    const std::vector<std::uint32_t> blank = {0x08000800, 0x1FFF7800, 0x08000400, 0x08001000};
    const std::vector<PlanRange> held = {
        {0x08000000, 0x400},  // in a sector not found blank
        {0x08000300, 0x200},  // cut at the start of a blank sector
        {0x08000500, 0x100},  // joined to the one before
        {0x08000A00, 0x100},
        {0x1FFF7800, 0x10},   // in a sector that cannot be erased
    };
    // The range from 0x08000300 to 0x080004FF loses its part below 0x08000400, then joins the one
    // at 0x08000500 to give 0x200 bytes. The range at 0x08000A00 stays apart because a gap
    // precedes it.
    MarkBlankSectors(plan, blank, held);
    EXPECT_EQ(plan.blankSectors, (std::vector<std::uint32_t>{0x08000400, 0x08000800}));
    ASSERT_EQ(plan.held.size(), 2u);
    EXPECT_EQ(plan.held[0].address, 0x08000400u);
    EXPECT_EQ(plan.held[0].size, 0x200u);
    EXPECT_EQ(plan.held[1].address, 0x08000A00u);
    EXPECT_EQ(plan.held[1].size, 0x100u);
}

// Gives each test a fresh library holding one image of two elements, 0x1800 and 0x20 bytes, which
// lie in the first two sectors of the usual flash. Tests filter duplicates of it, since filtering
// stores the plan in the image whose handle is passed.
class FilterCall : public ::testing::Test {
protected:
    FilterCall() : library(nullptr) {
        // Collected lines let a test require silence on success as well as an exact message on
        // failure.
        library.SetDiagnosticSink([this](std::string_view line) { diagnostics.emplace_back(line); });
        Image image;
        image.alternate = 0;
        image.elements = {Element(0x08000000, 0x1800, 1), Element(0x08004000, 0x20, 2)};
        source = library.images().Add(image);
    }
    ImageHandle Copy() {
        ImageHandle copy = 0;
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // duplication is only recorded and the handle is returned as it stands.
        EXPECT_EQ(library.DFUFILES_DuplicateImage(source, &copy), kResultOk);
        return copy;
    }
    Library library;
    std::vector<std::string> diagnostics;
    ImageHandle source = 0;
};

TEST_F(FilterCall, FitsCopiesToTheEntryAndTakesItsAlternateSetting) {
    // The entry carries alternate setting 2 while the image was stored with 0, so a plan showing 2
    // can only have taken it from the entry.
    const MemoryMap entry = testing::Entry(library, kFlashLayout, 2);
    const ImageHandle write = Copy();
    const ImageHandle erase = Copy();
    EXPECT_EQ(library.DFUFILES_FilterImageForOperation(write, &entry, kOperationUpgrade, 0), kResultOk);
    EXPECT_EQ(library.DFUFILES_FilterImageForOperation(erase, &entry, kOperationErase, 0), kResultOk);

    const Image w = *library.images().Copy(write);
    EXPECT_EQ(w.plan.operation, kOperationUpgrade);
    EXPECT_EQ(w.plan.alternate, 2);
    EXPECT_EQ(w.plan.writeRuns.size(), 2u);
    const Image e = *library.images().Copy(erase);
    EXPECT_EQ(e.plan.operation, kOperationErase);
    EXPECT_EQ(e.plan.alternate, 2);
    EXPECT_EQ(Addresses(e.plan), (std::vector<std::uint32_t>{0x08000000, 0x08004000}));
    // The size is the sum of the element data, 0x1800 + 0x20, and a usable plan for either
    // operation leaves it unchanged.
    EXPECT_EQ(library.DFUFILES_GetImageSize(write), 0x1820u);
    EXPECT_EQ(library.DFUFILES_GetImageSize(erase), 0x1820u);
    EXPECT_EQ(library.DFUFILES_GetImageSize(source), 0x1820u);
    EXPECT_EQ(library.images().Copy(source)->plan.operation, 0u);  // the source stays unfiltered
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(FilterCall, AnUnusableWriteCopyWritesNothingAndSaysWhy) {
    // The only sector ends at 0x08003FFF. The first element fits, the second at 0x08004000 does
    // not, and that one misfit makes the whole copy unusable.
    const MemoryMap entry = testing::Entry(library, "@Small/0x08000000/1*16Kg", 0);
    const ImageHandle write = Copy();
    EXPECT_EQ(library.DFUFILES_FilterImageForOperation(write, &entry, kOperationUpgrade, 0), kResultBadParameter);
    const Image w = *library.images().Copy(write);
    EXPECT_FALSE(w.plan.usable);
    // The operation is recorded even on failure, and the reported size drops to 0, so a refused
    // copy can be told from an image that was never filtered.
    EXPECT_EQ(w.plan.operation, kOperationUpgrade);
    EXPECT_EQ(library.DFUFILES_GetImageSize(write), 0u);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0], "filter: " + w.plan.reason);
    EXPECT_NE(w.plan.reason.find("0x08004000 outside every sector"), std::string::npos) << w.plan.reason;
}

TEST_F(FilterCall, AFailedRefilterNeverLeavesAStalePlan) {
    MemoryMap entry = testing::Entry(library, kFlashLayout, 1);
    const ImageHandle write = Copy();
    ASSERT_EQ(library.DFUFILES_FilterImageForOperation(write, &entry, kOperationUpgrade, 0), kResultOk);

    // The entry still carries the key of its sector table after the table is gone. The filter call
    // has to look the key up again and fail, instead of relying on what the first, successful call
    // found.
    ASSERT_TRUE(library.sectorTables().Remove(entry.Sectors));  // the mapping went away
    EXPECT_EQ(library.DFUFILES_FilterImageForOperation(write, &entry, kOperationUpgrade, 0), kResultBadParameter);
    // A snapshot taken by value: it does not follow later filter calls, so the test fetches the
    // image again after the next one.
    Image w = *library.images().Copy(write);
    EXPECT_FALSE(w.plan.usable);
    EXPECT_TRUE(w.plan.writeRuns.empty());
    EXPECT_EQ(w.plan.reason,
              "memory-map entry 'Internal Flash  ': expected sectors the library holds, found an unknown key or count "
              "(mapping destroyed?)");

    // Without an entry there is nothing to plan against, yet the copy must change from the failed
    // write plan to a failed erase plan with its own reason.
    EXPECT_EQ(library.DFUFILES_FilterImageForOperation(write, nullptr, kOperationErase, 0), kResultBadParameter);
    w = *library.images().Copy(write);
    EXPECT_FALSE(w.plan.usable);
    EXPECT_EQ(w.plan.operation, kOperationErase);
    EXPECT_EQ(w.plan.reason, "memory-map entry: expected one, found none");

    EXPECT_EQ(library.DFUFILES_FilterImageForOperation(0x1D00FFFF, &entry, kOperationErase, 0), kResultBadParameter);
}

}  // namespace
}  // namespace dfulib
