/*
 * Checks the DFU file format in both directions and the library calls that hand out file contents
 * through handles. DfuFile values are turned into bytes by BuildDfuFile and read back by
 * ParseDfuFile, or a known good file is spoiled at one place and the reason text is compared. The
 * CRC is checked ahead of the prefix, so a spoiler aimed at anything behind it must call FixCrc
 * last. The FileCalls tests use a Library without a device backend, write real files to a
 * temporary directory and watch that refused calls leave the caller's outputs alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dfulib/crc32.h"
#include "dfulib/dfu_file.h"
#include "dfulib/library.h"
#include "dfulib/reason_format.h"
#include "dfulib/file_fixtures.h"

namespace dfulib {
namespace {

using testing::Element;
using testing::FixCrc;
using testing::GetLe32;
using testing::PutLe32;
using testing::TempDir;

// Compares contents field by field, with traces that name the target and element. The size checks
// are fatal because the loops index both sides by the expected count; they leave this helper, not
// the calling test. The file size and CRC are outside DfuFile and are checked by the callers.
void ExpectSameFile(const DfuFile& expected, const DfuFile& actual) {
    EXPECT_EQ(actual.idVendor, expected.idVendor);
    EXPECT_EQ(actual.idProduct, expected.idProduct);
    EXPECT_EQ(actual.bcdDevice, expected.bcdDevice);
    EXPECT_EQ(actual.bcdDFU, expected.bcdDFU);
    ASSERT_EQ(actual.targets.size(), expected.targets.size());
    for (std::size_t t = 0; t < expected.targets.size(); ++t) {
        SCOPED_TRACE("target " + std::to_string(t));
        const DfuTarget& e = expected.targets[t];
        const DfuTarget& a = actual.targets[t];
        EXPECT_EQ(a.alternate, e.alternate);
        EXPECT_EQ(a.named, e.named);
        EXPECT_EQ(a.name, e.name);
        ASSERT_EQ(a.elements.size(), e.elements.size());
        for (std::size_t i = 0; i < e.elements.size(); ++i) {
            EXPECT_EQ(a.elements[i].address, e.elements[i].address) << "element " << i;
            EXPECT_EQ(a.elements[i].data, e.elements[i].data) << "element " << i;
        }
    }
}

// Three targets, gaps between elements, an empty element, an unnamed target
// and a name that fills the whole 255-byte field.
DfuFile SeveralTargets() {
    DfuFile file;
    file.idVendor = 0x1209;
    file.idProduct = 0x2F00;
    file.bcdDevice = 0x0203;
    // The first element covers 1000 bytes and ends at 0x080003E8, well short of 0x08004000, so a
    // reader that joined the two or filled the gap would be noticed.
    file.targets.push_back({0, true, "Internal Flash", {Element(0x08000000, 1000, 1), Element(0x08004000, 300, 2)}});
    file.targets.push_back({1, false, "", {Element(0x90000000, 4096, 3), Element(0x90100000, 0, 4)}});
    // The alternate setting is 7 while the target's index is 2, which lets a test notice when the
    // two are confused. A name of 255 bytes leaves no room for a terminating NUL in its field.
    file.targets.push_back({7, true, std::string(255, 'n'), {Element(0x1FFFC000, 16, 5)}});
    return file;
}

TEST(DfuCrc, IsTheComplementOfTheCommonCrc32) {
    const std::string text = "123456789";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // 0xCBF43926 is the well-known CRC-32 check value for these nine digits. The DFU suffix stores
    // the sum without the final inversion, hence the complement.
    EXPECT_EQ(DfuCrc(bytes), ~0xCBF43926u);
    // Since no final inversion is applied, the sum over the first 4 bytes can be passed in as the
    // start for the other 5 and gives the same result as one pass.
    EXPECT_EQ(DfuCrc(bytes.subspan(4), DfuCrc(bytes.first(4))), DfuCrc(bytes));
}

TEST(DfuFileWriter, LaysOutEveryFieldLittleEndian) {
    DfuFile file;
    file.idVendor = 0x1209;
    file.idProduct = 0x2F00;
    file.bcdDevice = 0x9ABC;
    file.targets.push_back({2, true, "ab", {ImageElement{0x08000000, {0xA1, 0xA2, 0xA3}}}});
    const std::vector<std::uint8_t> bytes = BuildDfuFile(file);

    // Prefix, target prefix, one element header, 3 data bytes and suffix add up to 312, so the
    // size field at offset 6 must hold 296. Every offset below follows from these lengths.
    ASSERT_EQ(bytes.size(), 11u + 274u + 8u + 3u + 16u);
    EXPECT_EQ(std::memcmp(bytes.data(), "DfuSe\x01", 6), 0);
    EXPECT_EQ(GetLe32(bytes, 6), bytes.size() - 16);  // without the suffix
    EXPECT_EQ(bytes[10], 1);
    // The target begins at 11, directly behind the prefix: six letters, then the alternate setting
    // 2 at offset 17. The name field runs from 22 to 276, padded with zeros, and the target size
    // follows at 277.
    EXPECT_EQ(std::memcmp(bytes.data() + 11, "Target\x02", 7), 0);
    EXPECT_EQ(GetLe32(bytes, 18), 1u);  // named
    EXPECT_EQ(std::memcmp(bytes.data() + 22, "ab\0\0", 4), 0);
    EXPECT_EQ(bytes[22 + 254], 0);
    // The target size counts what follows the target prefix, not the prefix itself.
    EXPECT_EQ(GetLe32(bytes, 277), 11u);  // one 8-byte header and 3 bytes
    EXPECT_EQ(GetLe32(bytes, 281), 1u);
    EXPECT_EQ(GetLe32(bytes, 285), 0x08000000u);
    EXPECT_EQ(GetLe32(bytes, 289), 3u);
    EXPECT_EQ(bytes[293], 0xA1);
    EXPECT_EQ(bytes[295], 0xA3);
    // The twelve suffix bytes before the CRC run in the order device version, product, vendor, DFU
    // version, signature, length. 0x9ABC thus appears as BC 9A. The DFU version was not set above,
    // so 1A 01 is the default of DfuFile.
    const std::vector<std::uint8_t> suffix(bytes.end() - 16, bytes.end() - 4);
    EXPECT_EQ(suffix, (std::vector<std::uint8_t>{0xBC, 0x9A, 0x00, 0x2F, 0x09, 0x12, 0x1A, 0x01, 'U', 'F', 'D', 16}));
    // The sum covers the whole file except its own last 4 bytes, so the rest of the suffix is
    // included.
    EXPECT_EQ(GetLe32(bytes, bytes.size() - 4), DfuCrc(std::span(bytes).first(bytes.size() - 4)));
}

TEST(DfuFileWriter, RoundTripKeepsEveryFieldAndByte) {
    const DfuFile original = SeveralTargets();
    const std::vector<std::uint8_t> bytes = BuildDfuFile(original);

    DfuFile parsed;
    DfuFileFacts facts;
    std::string why;
    ASSERT_TRUE(ParseDfuFile(bytes, &parsed, &why, &facts)) << why;
    ExpectSameFile(original, parsed);
    EXPECT_EQ(facts.fileSize, bytes.size());
    EXPECT_EQ(facts.crc, GetLe32(bytes, bytes.size() - 4));
    // The writer stores the size without the suffix; the other convention has its own test below.
    EXPECT_FALSE(facts.imageSizeIsWholeFile);
    // Writing the parsed value again must give identical bytes, which also covers padding and
    // order that a comparison of fields would not see.
    EXPECT_EQ(BuildDfuFile(parsed), bytes);
}

TEST(DfuFileWriter, RefusesWhatTheFormatCannotHold) {
    DfuFile file;
    // CheckDfuFile returns the first fault as text, or an empty string. The steps below build on
    // one another: each repairs the last fault and brings in the next, so they cannot be reordered
    // freely.
    EXPECT_EQ(CheckDfuFile(file), "targets: expected at least 1, found 0");
    file.targets.push_back({0, true, std::string(256, 'x'), {}});
    EXPECT_EQ(CheckDfuFile(file), "target 0: expected a name of at most 255 bytes, found 256");
    // The explicit length is needed, because construction from the literal alone would stop at the
    // NUL and give the valid name "a".
    file.targets[0].name = std::string("a\0b", 3);
    EXPECT_EQ(CheckDfuFile(file), "target 0: expected a name without NUL bytes");
    file.targets[0].name = "ok";
    // 0xFFFFFFF0 + 17 is 0x100000001, one byte past the 32-bit address space. With 16 bytes the
    // data ends exactly at 0x100000000, which is allowed.
    file.targets[0].elements.push_back(Element(0xFFFFFFF0, 17, 0));
    EXPECT_EQ(CheckDfuFile(file),
              "target 0 element 0: expected data to end within the 4 GiB address space, found 0xFFFFFFF0 + 17 bytes");
    // The writer refuses the same fault by throwing, so it never returns bytes for a file that
    // fails the check.
    EXPECT_THROW(BuildDfuFile(file), std::invalid_argument);
    file.targets[0].elements[0].data.pop_back();  // ends exactly at 4 GiB
    EXPECT_EQ(CheckDfuFile(file), "");
    // The target count is a single byte at offset 10 of the file, so 255 is the most it can hold.
    file.targets.resize(256, file.targets[0]);
    EXPECT_EQ(CheckDfuFile(file), "targets: expected at most 255, found 256");
}

TEST(DfuFileReader, AcceptsAnImageSizeThatCountsTheSuffix) {
    std::vector<std::uint8_t> bytes = BuildDfuFile(SeveralTargets());
    // Some files count the 16 suffix bytes in this field. The reader accepts both figures and
    // reports which one it met; the CRC covers the field and must be renewed after the change.
    PutLe32(bytes, 6, static_cast<std::uint32_t>(bytes.size()));
    FixCrc(bytes);
    DfuFile parsed;
    DfuFileFacts facts;
    std::string why;
    ASSERT_TRUE(ParseDfuFile(bytes, &parsed, &why, &facts)) << why;
    EXPECT_TRUE(facts.imageSizeIsWholeFile);
    ExpectSameFile(SeveralTargets(), parsed);
}

// The file every rejection starts from: one target "Flash", element 0 of 10
// bytes at 0x08000000, element 1 of 6 bytes at 0x08000100.
// Offsets: target prefix 11, dwTargetSize 277, dwNbElements 281, element 0
// header 285, element 1 header 303 (size at 307), suffix 317, 333 bytes.
std::vector<std::uint8_t> BaseFile() {
    DfuFile file;
    // The target size is 32: two headers of 8 bytes plus 10 and 6 bytes of data. The limits quoted
    // in the rejection table come from this figure.
    file.targets.push_back({0, true, "Flash", {Element(0x08000000, 10, 1), Element(0x08000100, 6, 2)}});
    return BuildDfuFile(file);
}

// One way to spoil BaseFile and the exact reason expected for it. The reason is a function of the
// spoiled bytes because the CRC texts contain values that are known only after the change.
struct Rejection {
    const char* check;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    std::function<std::string(const std::vector<std::uint8_t>&)> reason;
};

std::string Fixed(const char* text) { return text; }

// The table also pins the order of the checks. The suffix entries leave the CRC wrong and still
// get their own reason, so signature and length come first. Byte 0 is spoiled twice: with a stale
// CRC the CRC is blamed, with a renewed one the prefix. In the target entries, 33 exceeds the 32
// bytes up to the suffix, a third element finds nothing left at 317, and an element count of 1
// leaves the second element's 8 + 6 = 14 bytes over.
const Rejection kRejections[] = {
    {"minimum size", [](auto& b) { b.resize(26); },
     [](auto&) { return Fixed("file size: expected at least 27 bytes (prefix and suffix), found 26"); }},
    {"suffix signature", [](auto& b) { b[325] = 'X'; },
     [](auto&) { return Fixed("suffix signature: expected \"UFD\", found \"XFD\""); }},
    {"suffix length", [](auto& b) { b[328] = 17; },
     [](auto&) { return Fixed("suffix length: expected 16, found 17"); }},
    {"CRC", [](auto& b) { b[300] ^= 0xFF; },
     [](auto& b) {
         // Both figures are taken from the spoiled file: the sum is recomputed over all but the
         // last 4 bytes, and the stored one is read from those.
         return Printf("CRC: expected 0x%08X (computed over the file), found 0x%08X (stored)",
                       DfuCrc(std::span(b).first(b.size() - 4)), GetLe32(b, b.size() - 4));
     }},
    {"CRC comes before the prefix", [](auto& b) { b[0] = 'd'; },
     [](auto& b) {
         return Printf("CRC: expected 0x%08X (computed over the file), found 0x%08X (stored)",
                       DfuCrc(std::span(b).first(b.size() - 4)), GetLe32(b, b.size() - 4));
     }},
    {"prefix signature", [](auto& b) { b[0] = 'd'; FixCrc(b); },
     [](auto&) { return Fixed("prefix signature: expected \"DfuSe\", found \"dfuSe\""); }},
    {"prefix version", [](auto& b) { b[5] = 2; FixCrc(b); },
     [](auto&) { return Fixed("prefix version: expected 0x01, found 0x02"); }},
    {"image size", [](auto& b) { PutLe32(b, 6, 100); FixCrc(b); },
     [](auto&) { return Fixed("DFUImageSize: expected 317 (file without suffix) or 333 (whole file), found 100"); }},
    {"no targets", [](auto& b) { b[10] = 0; FixCrc(b); },
     [](auto&) { return Fixed("targets: expected at least 1, found 0"); }},
    {"missing target", [](auto& b) { b[10] = 2; FixCrc(b); },
     [](auto&) { return Fixed("target 1 at offset 317: expected a 274-byte target prefix, found 0 bytes before the suffix"); }},
    {"target signature", [](auto& b) { b[14] = 'x'; FixCrc(b); },
     [](auto&) { return Fixed("target 0 at offset 11: expected signature \"Target\", found \"Tarxet\""); }},
    {"target past the file", [](auto& b) { PutLe32(b, 277, 33); FixCrc(b); },
     [](auto&) { return Fixed("target 0: expected dwTargetSize at most 32 (bytes before the suffix), found 33"); }},
    {"element header past the target", [](auto& b) { PutLe32(b, 281, 3); FixCrc(b); },
     [](auto&) { return Fixed("target 0 element 2 at offset 317: expected an 8-byte element header inside dwTargetSize, found 0 bytes left"); }},
    {"element past the target", [](auto& b) { PutLe32(b, 307, 7); FixCrc(b); },
     [](auto&) { return Fixed("target 0 element 1: expected dwElementSize at most 6 (bytes left in the target), found 7"); }},
    {"element past 4 GiB", [](auto& b) { PutLe32(b, 303, 0xFFFFFFFC); FixCrc(b); },
     [](auto&) { return Fixed("target 0 element 1: expected data to end within the 4 GiB address space, found 0xFFFFFFFC + 6 bytes"); }},
    {"left over in the target", [](auto& b) { PutLe32(b, 281, 1); FixCrc(b); },
     [](auto&) { return Fixed("target 0: expected its 1 elements to fill dwTargetSize 32, found 14 bytes left over"); }},
    {"left over in the file",
     [](auto& b) {
         // Five bytes pushed in before the suffix move it from 317 to 322. The size field is
         // raised to match and the CRC renewed, otherwise one of those checks would fail first and
         // hide the leftover bytes.
         b.insert(b.begin() + 317, 5, std::uint8_t{0xEE});
         PutLe32(b, 6, 322);
         FixCrc(b);
     },
     [](auto&) { return Fixed("after target 0: expected the suffix at offset 317, found 5 bytes left over"); }},
};

TEST(DfuFileReader, RejectsEachFaultWithWhatItExpectedAndFound) {
    std::string why;
    // The unspoiled file must parse, or the rejections below would prove nothing. A null result
    // pointer is allowed and means that the file is checked without being returned.
    ASSERT_TRUE(ParseDfuFile(BaseFile(), nullptr, &why)) << why;
    for (const Rejection& r : kRejections) {
        SCOPED_TRACE(r.check);
        // A fresh copy for every entry, so the damage of one does not carry over to the next.
        std::vector<std::uint8_t> bytes = BaseFile();
        r.spoil(bytes);
        why.clear();
        EXPECT_FALSE(ParseDfuFile(bytes, nullptr, &why));
        EXPECT_EQ(why, r.reason(bytes));
    }
}

TEST(DfuFileReader, RefusesAnOversizedFileBeforeReadingIt) {
    TempDir dir;
    const std::string path = dir.Path("huge.dfu");
    std::ofstream(path).close();
    // The limit is 134217728 bytes, 128 MiB, and the file is one byte longer. It consists of
    // zeros, so a reader that looked inside would complain of the suffix instead of the size.
    std::filesystem::resize_file(path, kMaxDfuFileSize + 1);  // sparse: nothing is written
    std::string why;
    EXPECT_EQ(ReadDfuFile(path, nullptr, &why), DfuFileRead::kRejected);
    EXPECT_EQ(why, "file size: expected at most 134217728 bytes, found 134217729");
}

class FileCalls : public ::testing::Test {
protected:
    // File and image calls work without a device backend, hence the null argument. The sink
    // receives a view of each line and stores it as a string of its own, so later checks do not
    // depend on the library's buffer.
    FileCalls() : library(nullptr) {
        library.SetDiagnosticSink([this](std::string_view line) { diagnostics.emplace_back(line); });
    }
    Library library;
    std::vector<std::string> diagnostics;
    TempDir dir;
};

TEST_F(FileCalls, OpenReportsTheSuffixIdsAndEveryTargetReadsAsAnImage) {
    const std::string path = dir.Write("several.dfu", BuildDfuFile(SeveralTargets()));
    FileHandle file = 0;
    std::uint16_t vid = 0, pid = 0, bcd = 0;
    std::uint8_t images = 0;
    // The three ids come from the suffix of the file and the image count from its targets.
    ASSERT_EQ(library.DFUFILES_OpenExistingDFUFile(path.c_str(), &file, &vid, &pid, &bcd, &images), kResultOk);
    EXPECT_NE(file, 0u);
    EXPECT_EQ(vid, 0x1209);
    EXPECT_EQ(pid, 0x2F00);
    EXPECT_EQ(bcd, 0x0203);
    EXPECT_EQ(images, 3);

    ImageHandle image[3] = {};
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Images are asked for by position in the file, not by alternate setting: index 2 yields
        // the target with alternate 7.
        ASSERT_EQ(library.DFUFILES_ReadImageFromDFUFile(file, i, &image[i]), kResultOk);
    }
    // The preset value shows that a refused read writes nothing. With 3 targets, index 3 is the
    // first one out of range.
    ImageHandle unread = 0xABCD;
    EXPECT_EQ(library.DFUFILES_ReadImageFromDFUFile(file, 3, &unread), kResultBadParameter);
    EXPECT_EQ(unread, 0xABCDu);
    EXPECT_EQ(diagnostics.back(), "DFU file: image 3: expected an index below 3 (its number of targets)");

    // Images outlive their file.
    EXPECT_EQ(library.DFUFILES_CloseDFUFile(file), kResultOk);
    // A closed handle is dead for closing and for reading, and both attempts are reported as a bad
    // parameter.
    EXPECT_EQ(library.DFUFILES_CloseDFUFile(file), kResultBadParameter);
    EXPECT_EQ(library.DFUFILES_ReadImageFromDFUFile(file, 0, &unread), kResultBadParameter);
    const std::uint8_t alternates[3] = {0, 1, 7};
    // An image's size is the sum of its elements: 1000 + 300, 4096 + 0, and 16.
    const std::uint32_t sizes[3] = {1300, 4096, 16};
    for (int i = 0; i < 3; ++i) {
        std::uint8_t alternate = 0xFF;
        EXPECT_EQ(library.DFUFILES_GetImageAlternate(image[i], &alternate), kResultOk);
        EXPECT_EQ(alternate, alternates[i]);
        EXPECT_EQ(library.DFUFILES_GetImageSize(image[i]), sizes[i]);
        const auto held = library.images().Copy(image[i]);
        ASSERT_TRUE(held);
        // The empty element is kept as an element, so the second image has two although one
        // carries no data.
        EXPECT_EQ(held->elements.size(), SeveralTargets().targets[static_cast<std::size_t>(i)].elements.size());
        EXPECT_EQ(held->targetName, SeveralTargets().targets[static_cast<std::size_t>(i)].name);
        EXPECT_EQ(library.DFUFILES_DestroyImage(&image[i]), kResultOk);
    }
    // Images belong to the caller until destroyed, and closing the file did not release them. The
    // count falls to zero once each has been given back.
    EXPECT_EQ(library.images().size(), 0u);
}

// Three results tell the causes apart: a file with bad contents gives the DFU error, one that
// cannot be opened gives the unexpected error, and a null path or handle pointer gives the bad
// parameter. The handle keeps its preset 0x77 through all of them.
TEST_F(FileCalls, ARejectedFileLeavesTheHandleAloneAndSaysWhy) {
    std::vector<std::uint8_t> bytes = BaseFile();
    bytes[0] = 'd';
    FixCrc(bytes);
    const std::string bad = dir.Write("bad.dfu", bytes);
    FileHandle file = 0x77;
    // The id and count outputs may be null; the path and the handle pointer may not.
    EXPECT_EQ(library.DFUFILES_OpenExistingDFUFile(bad.c_str(), &file, nullptr, nullptr, nullptr, nullptr),
              kResultDfuError);
    EXPECT_EQ(file, 0x77u);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0], "DFU file " + bad + ": prefix signature: expected \"DfuSe\", found \"dfuSe\"");

    const std::string missing = dir.Path("missing.dfu");
    EXPECT_EQ(library.DFUFILES_OpenExistingDFUFile(missing.c_str(), &file, nullptr, nullptr, nullptr, nullptr),
              kResultUnexpected);
    EXPECT_EQ(diagnostics.back(), "DFU file " + missing + ": cannot open: No such file or directory");
    // An empty name yields the directory itself, which exists but is refused as not being a
    // regular file.
    EXPECT_EQ(library.DFUFILES_OpenExistingDFUFile(dir.Path("").c_str(), &file, nullptr, nullptr, nullptr, nullptr),
              kResultUnexpected);
    EXPECT_EQ(diagnostics.back(), "DFU file " + dir.Path("") + ": cannot open: not a regular file");

    EXPECT_EQ(library.DFUFILES_OpenExistingDFUFile(nullptr, &file, nullptr, nullptr, nullptr, nullptr),
              kResultBadParameter);
    EXPECT_EQ(library.DFUFILES_OpenExistingDFUFile(bad.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
              kResultBadParameter);
    EXPECT_EQ(file, 0x77u);
}

}  // namespace
}  // namespace dfulib
