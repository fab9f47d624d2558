/*
 * Exercises image handles through the library's DFUFILES calls, with library.images() giving a
 * direct view of the store behind them. The fixture puts one image in the store and keeps its
 * handle; the tests derive copies from it and check that data and plan are separate. A destroy
 * that succeeds sets the caller's handle to 0, and a refused one leaves it alone, so the tests
 * hold a stale value in a second variable. The last test drives ImageStore itself, starting close
 * to the end of its serials.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dfulib/library.h"
#include "dfulib/file_fixtures.h"

namespace dfulib {
namespace {

using testing::Element;

class ImageHandles : public ::testing::Test {
protected:
    ImageHandles() : library(nullptr) {
        Image image;
        image.alternate = 3;
        // The sizes, 64 + 32, make the 96 bytes GetImageSize must report for the copy. The first
        // element ends at 0x08000040, well short of the second at 0x08000100.
        image.elements = {Element(0x08000000, 64, 1), Element(0x08000100, 32, 2)};
        original = library.images().Add(image);
    }
    Library library;
    ImageHandle original = 0;
};

TEST_F(ImageHandles, ACopyLivesOnItsOwnAfterTheOriginalGoes) {
    ImageHandle copy = 0;
    ASSERT_EQ(library.DFUFILES_DuplicateImage(original, &copy), kResultOk);
    EXPECT_NE(copy, 0u);
    EXPECT_NE(copy, original);

    // Changing the copy leaves the original alone, and the other way round.
    const MemoryMap entry = testing::Entry(library, testing::kFlashLayout, 0);
    ASSERT_EQ(library.DFUFILES_FilterImageForOperation(copy, &entry, kOperationUpgrade, 0), kResultOk);
    // XOR with 0xFF flips the whole byte, so it differs from its old value whatever that was.
    library.images().With(original, [](Image& image) { image.elements[0].data[0] ^= 0xFF; });
    EXPECT_EQ(library.images().Copy(original)->plan.operation, 0u);
    EXPECT_NE(library.images().Copy(copy)->elements[0].data[0], library.images().Copy(original)->elements[0].data[0]);

    // Taken while the original still exists, so that the comparison after its destruction shows
    // the copy's plan keeps its data.
    const std::vector<std::uint8_t> copied = library.images().Copy(copy)->plan.writeRuns[0].data;
    ImageHandle gone = original;
    ASSERT_EQ(library.DFUFILES_DestroyImage(&gone), kResultOk);
    EXPECT_EQ(gone, 0u);

    std::uint8_t alternate = 0;
    EXPECT_EQ(library.DFUFILES_GetImageAlternate(copy, &alternate), kResultOk);
    EXPECT_EQ(alternate, 3);
    EXPECT_EQ(library.DFUFILES_GetImageSize(copy), 96u);
    EXPECT_EQ(library.images().Copy(copy)->plan.writeRuns[0].data, copied);
    EXPECT_EQ(library.DFUFILES_DestroyImage(&copy), kResultOk);
    EXPECT_EQ(library.images().size(), 0u);
}

TEST_F(ImageHandles, ASecondDestroyIsRefusedAndFreesNothing) {
    ImageHandle other = 0;
    ASSERT_EQ(library.DFUFILES_DuplicateImage(original, &other), kResultOk);

    ImageHandle first = original;
    ImageHandle stale = original;  // a second field that still holds the handle
    ASSERT_EQ(library.DFUFILES_DestroyImage(&first), kResultOk);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(library.DFUFILES_DestroyImage(&stale), kResultBadParameter);
    EXPECT_EQ(stale, original);  // refused: left as it was
    EXPECT_EQ(library.DFUFILES_DestroyImage(&first), kResultBadParameter);  // handle 0
    EXPECT_EQ(library.DFUFILES_DestroyImage(nullptr), kResultBadParameter);
    EXPECT_EQ(library.images().size(), 1u);  // the other image survived

    // A stale handle is refused everywhere, and outputs are left alone.
    ImageHandle copy = 0x55;
    std::uint8_t alternate = 0x66;
    EXPECT_EQ(library.DFUFILES_DuplicateImage(stale, &copy), kResultBadParameter);
    EXPECT_EQ(copy, 0x55u);
    EXPECT_EQ(library.DFUFILES_GetImageAlternate(stale, &alternate), kResultBadParameter);
    EXPECT_EQ(alternate, 0x66);
    EXPECT_EQ(library.DFUFILES_GetImageSize(stale), 0u);
    EXPECT_EQ(library.DFUFILES_DuplicateImage(other, nullptr), kResultBadParameter);
    EXPECT_EQ(library.DFUFILES_GetImageAlternate(other, nullptr), kResultBadParameter);

    // A later image never takes the released handle.
    ImageHandle later = 0;
    ASSERT_EQ(library.DFUFILES_DuplicateImage(other, &later), kResultOk);
    EXPECT_NE(later, original);
    EXPECT_EQ(library.DFUFILES_DestroyImage(&stale), kResultBadParameter);
    EXPECT_EQ(library.images().size(), 2u);
}

TEST(ImageStore, SerialsWrapWithoutGivingOutTheNullHandle) {
    // The first Add takes the serial after the argument: 0x00FFFFFE gives 0x00FFFFFF, the last
    // that fits 24 bits. The next wraps to 0, and the 0x1D in the top byte keeps that handle apart
    // from 0, which the calls refuse.
    ImageStore store(0x00FFFFFE);
    const ImageHandle last = store.Add(Image{});
    const ImageHandle wrapped = store.Add(Image{});
    EXPECT_EQ(last, 0x1DFFFFFFu);
    EXPECT_EQ(wrapped, 0x1D000000u);
    EXPECT_TRUE(store.Remove(wrapped));
    EXPECT_FALSE(store.Remove(wrapped));
    EXPECT_TRUE(store.Copy(last));
}

}  // namespace
}  // namespace dfulib
