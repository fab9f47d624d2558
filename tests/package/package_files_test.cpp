// Package loading with a scripted library over real files in a temporary
// folder that stands in for the executable's own.
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "dfulib/library.h"
#include "package/package_rule.h"
#include "support/dialog_fixture.h"
#include "support/table_rows.h"

using namespace dfulib;
using Strings = std::vector<std::string>;

namespace {

// Goes into the language file below and is also the text expected in the box, so the two can't
// drift apart. In that file 1050 is the label put before the reader's reason and 1054 starts the
// status line that lists missing files.
constexpr const char* kBadFirmware = "BAD FIRMWARE (1033)";
const std::string kLangIni =
    std::string("[message]\n1033=") + kBadFirmware + "\n1050=WHY:\n1054=MISSING:\n1024=CONNECTED\n";

class PackageFilesTest : public DialogTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        platform.exePath = Path("kvx_downloader");
        Create();
        UseLangIni(kLangIni);
        dlg->m_strTargetName = "ostrel";
        // With the device side already satisfied, the upgrade button depends on the package alone
        // unless a test changes this flag.
        dlg->m_bCanDownload = TRUE;
        // The image size tells which file an image came from.
        library.files[Path("firm.dfu")].imageSize = 100;
        library.files[Path("firm2.dfu")].imageSize = 200;
        library.files[Path("fdata.dfu")].imageSize = 300;
        library.files[Path("file3.dfu")].imageSize = 400;
    }

    // Only builds the name inside the temporary folder; nothing is created, so it also serves for
    // files that are meant to be missing.
    std::string Path(const char* name) const { return dir.filePath(QString::fromUtf8(name)).toStdString(); }

    // WriteOnly truncates, so touching a name again replaces its content. The ASSERT leaves this
    // helper only, not the calling test.
    void Touch(const char* name, const QByteArray& content = {}) {
        QFile f(QString::fromStdString(Path(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    void TouchAll() {
        for (const char* name : {"firm.dfu", "firm2.dfu", "fdata.dfu", "file3.dfu"}) Touch(name);
    }

    // The size of the image in a slot: which file filled it (0: empty).
    std::uint32_t SlotSource(std::size_t slot) const {
        const ImageHandle h = dlg->m_hImageSlot.at(slot);
        if (h == 0) return 0;
        // A handle the library no longer knows gives 0xDEAD, which is neither 0 nor one of the
        // scripted sizes. A slot left pointing at a released image therefore fails the comparison
        // instead of passing as empty.
        auto it = library.liveImages.find(h);
        return it == library.liveImages.end() ? 0xDEAD : it->second;
    }

    bool ButtonEnabled() const { return dlg->m_btnUpgrade->isEnabled(); }

    // Removes the folder and its content when the fixture is destroyed, so each test starts with
    // an empty one.
    QTemporaryDir dir;
};

TEST_F(PackageFilesTest, TargetNameChoosesTheMainFile) {
    TouchAll();
    struct Case {
        const char* target;
        std::uint32_t mainSource;  // 0: nothing at all is loaded
        const char* mainFile;
    };
    // The whole name must match, without regard to case: "OSTREL2" takes firm2.dfu, while
    // "ostrel3" and "ostrel " with its trailing space take nothing. All rows run on one dialog, so
    // the order matters: the first row without a file comes right after a successful load.
    const Case cases[] = {
        {"ostrel", 100, "firm.dfu"}, {"OSTREL2", 200, "firm2.dfu"}, {"Ostrel", 100, "firm.dfu"},
        {"ostrel2", 200, "firm2.dfu"}, {"", 0, nullptr},          {"other", 0, nullptr},
        {"ostrel3", 0, nullptr},     {"ostrel ", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("target \"") + c.target + "\"");
        // Calls and debug pieces add up over loads, so both are cleared to make the checks below
        // count this row only.
        library.calls.clear();
        platform.debugPieces.clear();
        dlg->m_strTargetName = c.target;

        dlg->LoadPackageFiles();

        EXPECT_EQ(SlotSource(0), c.mainSource);
        if (c.mainFile) {
            EXPECT_EQ(SlotSource(1), 300u);
            EXPECT_EQ(SlotSource(2), 400u);
            EXPECT_EQ(platform.debugPieces, (Strings{"DFU:", Path(c.mainFile), "\n"}));
            EXPECT_TRUE(ButtonEnabled());
        } else {
            EXPECT_EQ(library.count("DFUFILES_OpenExistingDFUFile"), 0);
            EXPECT_TRUE(platform.debugPieces.empty());
            // The "ostrel2" row left three images in the slots. An unknown target must still drop
            // them and disable the button, or the previous target's firmware would stay ready for
            // the wrong device.
            EXPECT_EQ(dlg->m_hImageSlot, (std::array<ImageHandle, 3>{}));
            EXPECT_FALSE(dlg->m_bPackageLoaded);
            EXPECT_FALSE(ButtonEnabled());
        }
    }
}

TEST_F(PackageFilesTest, AllThreeFilesFillTheSlotsInOrder) {
    TouchAll();
    dlg->LoadPackageFiles();

    EXPECT_EQ(SlotSource(0), 100u);
    EXPECT_EQ(SlotSource(1), 300u);
    EXPECT_EQ(SlotSource(2), 400u);
    // Compares handle values to show the order of loading; this relies on the library numbering
    // its images upwards.
    EXPECT_LT(dlg->m_hImageSlot[0], dlg->m_hImageSlot[1]);
    EXPECT_LT(dlg->m_hImageSlot[1], dlg->m_hImageSlot[2]);
    // Only the main file is named in the debugger output.
    EXPECT_EQ(platform.debugPieces, (Strings{"DFU:", Path("firm.dfu"), "\n"}));
    const Strings oneFile{"DFUFILES_OpenExistingDFUFile", "DFUFILES_ReadImageFromDFUFile",
                          "DFUFILES_GetImageAlternate", "DFUFILES_CloseDFUFile"};
    Strings expected;
    // Three copies of the four calls make twelve in all. Comparing the whole list shows that each
    // file is closed before the next is opened, which a count of calls would miss.
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), oneFile.begin(), oneFile.end());
    EXPECT_EQ(library.calls, expected);
    EXPECT_EQ(library.openFiles, 0);
    EXPECT_TRUE(dlg->m_bPackageLoaded);
    EXPECT_TRUE(ButtonEnabled());
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(PackageFilesTest, OnlyFdataPresent) {
    Touch("fdata.dfu");
    dlg->LoadPackageFiles();

    // Missing files are skipped without an error, and a slot belongs to a file rather than to a
    // position in the queue: fdata.dfu stays in slot 1 although slot 0 is empty. One file is
    // enough for the package to count as loaded.
    EXPECT_EQ(SlotSource(0), 0u);
    EXPECT_EQ(SlotSource(1), 300u);
    EXPECT_EQ(SlotSource(2), 0u);
    EXPECT_TRUE(dlg->m_bPackageLoaded);
    EXPECT_TRUE(ButtonEnabled());
    // The main file is named even though it is missing.
    EXPECT_EQ(platform.debugPieces, (Strings{"DFU:", Path("firm.dfu"), "\n"}));
    EXPECT_EQ(library.count("DFUFILES_OpenExistingDFUFile"), 1);
}

TEST_F(PackageFilesTest, ButtonNeedsBothAFileAndADeviceThatCanDownload) {
    struct Case {
        bool fileThere;
        BOOL canDownload;
        bool enabled;
    };
    for (const Case& c : {Case{true, TRUE, true}, Case{true, FALSE, false}, Case{false, TRUE, false}}) {
        SCOPED_TRACE(testing::Message() << "file " << c.fileThere << " canDownload " << c.canDownload);
        // Clears what the previous row left. On the first row there is nothing to remove, and the
        // ignored false result is expected.
        QFile::remove(QString::fromStdString(Path("file3.dfu")));
        if (c.fileThere) Touch("file3.dfu");
        dlg->m_bCanDownload = c.canDownload;
        dlg->LoadPackageFiles();
        // The loaded flag follows the file alone. In the second row it is TRUE while the button
        // stays disabled, because the device can't download.
        EXPECT_EQ(dlg->m_bPackageLoaded, c.fileThere ? TRUE : FALSE);
        EXPECT_EQ(ButtonEnabled(), c.enabled);
    }
}

TEST_F(PackageFilesTest, ImageThatCannotBeTakenLeavesItsSlotEmptyButCountsAsLoaded) {
    Touch("firm.dfu");
    struct Case {
        const char* what;
        DfuResult read;
        DfuResult alternate;
        Strings calls;
    };
    // When the read fails no image exists, so no destroy call is expected. When the alternate
    // can't be read, the image was already made and has to be destroyed before the file is closed.
    // The lists are compared whole, so a leak and a wrong order both fail.
    const Case cases[] = {
        {"read fails", kResultDfuError, kResultOk,
         {"DFUFILES_OpenExistingDFUFile", "DFUFILES_ReadImageFromDFUFile", "DFUFILES_CloseDFUFile"}},
        {"alternate fails", kResultOk, kResultBadParameter,
         {"DFUFILES_OpenExistingDFUFile", "DFUFILES_ReadImageFromDFUFile", "DFUFILES_GetImageAlternate",
          "DFUFILES_DestroyImage", "DFUFILES_CloseDFUFile"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        library.calls.clear();
        // Both results are set on every row; otherwise the read failure of the first row would
        // still apply in the second and hide the alternate call.
        library.files[Path("firm.dfu")].readResult = c.read;
        library.files[Path("firm.dfu")].alternateResult = c.alternate;

        dlg->LoadPackageFiles();

        EXPECT_EQ(library.calls, c.calls);
        EXPECT_EQ(dlg->m_hImageSlot[0], 0u);
        EXPECT_TRUE(library.liveImages.empty());
        EXPECT_EQ(library.openFiles, 0);
        EXPECT_TRUE(dlg->m_bPackageLoaded);
        EXPECT_TRUE(ButtonEnabled());
    }
}

TEST_F(PackageFilesTest, FileThatCannotBeOpenedEndsTheProcessAfterItsMessage) {
    TouchAll();
    library.files[Path("fdata.dfu")].openResult = kResultDfuError;

    // The end of the process arrives here as an exception, so nothing after it in the loader runs.
    // It is caught by hand rather than with EXPECT_THROW because the exit code is checked too.
    try {
        dlg->LoadPackageFiles();
        ADD_FAILURE() << "the process went on";
    } catch (const ProcessExit& exit) {
        // A failure, not a success, for whoever started the program.
        EXPECT_EQ(exit.code, 1);
    }
    EXPECT_EQ(platform.boxes, Strings{kBadFirmware});
    // Nothing after the failed open: file3.dfu is never looked at.
    EXPECT_EQ(library.calls.back(), "DFUFILES_OpenExistingDFUFile");
    // The two opens are firm.dfu, which succeeds, and fdata.dfu, which is scripted to fail.
    EXPECT_EQ(library.count("DFUFILES_OpenExistingDFUFile"), 2);
}

TEST_F(PackageFilesTest, RealLibraryTellsWhyInTheBoxAndTheLog) {
    Touch("firm.dfu", QByteArray("this is not a container"));
    Library real(nullptr);
    // The library's lines go to the same debug stream as the dialog's own, so their order relative
    // to each other can be checked.
    real.SetDiagnosticSink([this](std::string_view line) { platform.DebugOutput(std::string(line) + "\n"); });
    Ckvx_downloaderDlg realDlg(DialogServices{&platform, &real, &lister, nullptr});
    UseLangIni(kLangIni, &realDlg);
    realDlg.m_strTargetName = "OSTREL";
    std::string debugAtBox;
    // Takes a copy of the log at the moment the box opens. A reason logged only after the user
    // closed the box would be absent from it.
    platform.onBox = [this, &debugAtBox](const std::string&) { debugAtBox = platform.debugText(); };

    EXPECT_THROW(realDlg.LoadPackageFiles(), ProcessExit);

    const std::string head = "DFU:" + Path("firm.dfu") + "\n";
    // Stops the test if no reason followed the file name; the code below takes the rest of the
    // text and looks at its last character.
    ASSERT_GT(debugAtBox.size(), head.size());
    EXPECT_EQ(debugAtBox.substr(0, head.size()), head);
    // The reader's reason names the file and ends its line; the box ends
    // with the same sentence.
    const std::string reason = debugAtBox.substr(head.size());
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(reason.rfind("DFU file " + Path("firm.dfu") + ": ", 0), 0u) << reason;
    EXPECT_EQ(reason.back(), '\n');
    // The log line ends in a newline and the box text doesn't, hence the reason without its last
    // character.
    EXPECT_EQ(platform.boxes, Strings{std::string(kBadFirmware) + "\nWHY: " + reason.substr(0, reason.size() - 1)});
}

// Whatever bears the main file's name is opened, and what is not a regular
// file is refused there: the data files are never written without the
// firmware beside them.
TEST_F(PackageFilesTest, ANameThatIsNotARegularFileEndsTheProgramWithTheBadFileBox) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* why;
    };
    // The link that leads nowhere shows that the name itself counts. A check that followed the
    // link would find no file and skip it as missing; here it has to be opened and fail with
    // "cannot open".
    const Case cases[] = {
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
         "not a regular file"},
        {"a link that leads nowhere", [&](const std::string& p) { fs::create_symlink(Path("gone"), p); },
         "cannot open"},
    };
    Library real(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row's object must go before TouchAll writes to that name: a directory can't
        // be opened for writing, a FIFO would wait for a reader, and a link would send the write
        // to its target.
        fs::remove_all(Path("firm.dfu"));
        TouchAll();
        // TouchAll has just made an ordinary firm.dfu, and the makers need the name free. The two
        // data files stay, so the program has something it could wrongly go on to load.
        fs::remove(Path("firm.dfu"));
        c.make(Path("firm.dfu"));
        platform.boxes.clear();
        Ckvx_downloaderDlg realDlg(DialogServices{&platform, &real, &lister, nullptr});
        UseLangIni(kLangIni, &realDlg);
        realDlg.m_strTargetName = "ostrel";

        try {
            realDlg.LoadPackageFiles();
            ADD_FAILURE() << "the process went on";
        } catch (const ProcessExit& exit) {
            EXPECT_EQ(exit.code, 1);
        }

        // An ASSERT, since the next line takes element 0.
        ASSERT_EQ(platform.boxes.size(), 1u);
        const std::string& box = platform.boxes[0];
        EXPECT_EQ(box.rfind(std::string(kBadFirmware) + "\nWHY: DFU file " + Path("firm.dfu") + ": ", 0), 0u) << box;
        EXPECT_NE(box.find(c.why), std::string::npos) << box;
        EXPECT_EQ(realDlg.m_hImageSlot, (std::array<ImageHandle, 3>{}));
    }
}

TEST_F(PackageFilesTest, SecondLoadReleasesEveryImageOfTheFirstOnce) {
    TouchAll();
    dlg->LoadPackageFiles();
    // A copy, because the second load overwrites the slots with new handles.
    const auto first = dlg->m_hImageSlot;
    library.calls.clear();

    dlg->LoadPackageFiles();

    // The slots in order; the scripted library fails the test on any
    // second release.
    EXPECT_EQ(library.destroyed, (std::vector<ImageHandle>{first[0], first[1], first[2]}));
    EXPECT_EQ(dlg->Run().WriteCopy(), 0u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(dlg->m_hImageSlot[i], first[i]);
    EXPECT_EQ(library.liveImages.size(), 3u);

    // The second call must find nothing to do. The total of six below is three images released by
    // the second load plus three by the first of these calls.
    dlg->ReleaseImageSlots();
    dlg->ReleaseImageSlots();
    EXPECT_EQ(dlg->m_hImageSlot, (std::array<ImageHandle, 3>{}));
    EXPECT_TRUE(library.liveImages.empty());
    EXPECT_EQ(library.destroyed.size(), 6u);
}

TEST_F(PackageFilesTest, ReleaseResetsTheProgressDisplay) {
    TouchAll();
    dlg->LoadPackageFiles();
    ASSERT_TRUE(ButtonEnabled());
    CTextProgressCtrl& bar = dlg->m_ctrlProgress;
    // Every property gets a value different from its reset value; one left at the default would
    // pass even if the release never touched it.
    bar.SetPosition(57);
    bar.SetWindowText("Write 57% (2/6)");
    bar.SetShowText(false);
    bar.SetBarColor(RGB(1, 2, 3));
    bar.SetBackgroundColor(RGB(4, 5, 6));
    bar.SetBarTextColor(RGB(7, 8, 9));
    bar.SetBackgroundTextColor(RGB(10, 11, 12));
    dlg->m_strElapsed = "00:01:02";
    dlg->m_strTransferred = "12 KB(12288 Bytes) of 64 KB(65536 Bytes)";
    dlg->UpdateData(false);

    dlg->ReleaseImageSlots();

    EXPECT_FALSE(dlg->m_bPackageLoaded);
    EXPECT_FALSE(ButtonEnabled());
    EXPECT_EQ(bar.GetPosition(), 0);
    EXPECT_EQ(bar.GetWindowText(), "");
    EXPECT_TRUE(bar.GetShowText());
    // The colours are a swapped pair: the text over the filled part has the background's colour
    // and the text over the empty part has the bar's, so the percentage can be read on both sides.
    EXPECT_EQ(bar.GetBarColor(), RGB(0, 128, 0));
    EXPECT_EQ(bar.GetBackgroundColor(), RGB(255, 255, 250));
    EXPECT_EQ(bar.GetBarTextColor(), RGB(255, 255, 250));
    EXPECT_EQ(bar.GetBackgroundTextColor(), RGB(0, 128, 0));
    // Without a text of its own the bar shows its percentage.
    EXPECT_EQ(bar.DisplayText(), "0%");
    EXPECT_EQ(dlg->m_strElapsed, "00:00:00");
    // Checks the control as well as the member, since resetting the string alone would leave the
    // old time on the screen.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "00:00:00");
    EXPECT_EQ(dlg->m_strTransferred, "0 KB(0 Bytes) of 0 KB(0 Bytes)");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TRANSFERRED), "0 KB(0 Bytes) of 0 KB(0 Bytes)");
}

// Where the package files are looked for: --package alone when given;
// otherwise the executable's folder, and the per-user folder only when the
// executable's folder holds none of the files. `exe` and `user` are
// subfolders of the test's folder; "-" lists no file anywhere.
struct FolderCase {
    const char* name;
    Strings inExe, inUser, inPackage;
    bool packageOption;  // --package names the "pkg" subfolder
    bool userFolder;     // the window has a per-user folder (installed)
    // Speaks of slot 0 only. A row with nullptr may still load a data file from one of the
    // folders.
    const char* loadedFrom;  // the folder slot 0 was filled from; nullptr: none
    const char* status;      // the status line; {exe} {user} {pkg} stand for the folders
};

using table_rows::PrintTo;

class PackageFolders : public PackageFilesTest, public ::testing::WithParamInterface<FolderCase> {
protected:
    std::string Sub(const std::string& sub) const { return Path(sub.c_str()); }
};

TEST_P(PackageFolders, FirstFolderHoldingAFileIsThePackages) {
    const FolderCase& c = GetParam();
    const std::map<std::string, Strings> layout = {{"exe", c.inExe}, {"user", c.inUser}, {"pkg", c.inPackage}};
    // All three folders are made on every row, even those without files, so the rows are about
    // folders that are empty rather than absent.
    for (const auto& [sub, names] : layout) {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromStdString(sub)));
        for (const std::string& name : names) {
            QFile f(QString::fromStdString(Sub(sub + "/" + name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            library.files[Sub(sub + "/" + name)].imageSize = static_cast<std::uint32_t>(sub.size());
        }
    }
    // Moves the executable into a subfolder, so its folder and the other two are siblings and no
    // file is shared between them.
    platform.exePath = Sub("exe/kvx_downloader");
    dlg->m_strTitleMessage = "CONNECTED";
    dlg->UpdateData(false);
    dlg->UseFiles({"", c.packageOption ? Sub("pkg") : "", c.userFolder ? Sub("user") : ""});

    dlg->LoadPackageFiles();

    // The image size is the length of the folder's name: 3 exe, 4 user, 3 pkg.
    const std::uint32_t expectedSource = c.loadedFrom ? static_cast<std::uint32_t>(std::string(c.loadedFrom).size()) : 0;
    EXPECT_EQ(SlotSource(0), expectedSource);
    if (c.loadedFrom) {
        // The sizes can't tell exe from pkg, as both names have three letters. The path, second of
        // the three debug pieces, does.
        EXPECT_EQ(platform.debugPieces.at(1), Sub(std::string(c.loadedFrom) + "/firm.dfu"));
    }
    std::string status = c.status;
    for (const char* sub : {"exe", "user", "pkg"}) {
        const std::string mark = std::string("{") + sub + "}";
        // Replaces the first occurrence of a mark, which is enough as no row repeats one.
        if (const std::size_t at = status.find(mark); at != std::string::npos) status.replace(at, mark.size(), Sub(sub));
    }
    EXPECT_EQ(dlg->m_strTitleMessage, status);
}

// A package is never put together from two folders. In the third row fdata.dfu beside the
// executable settles the choice, and firm.dfu in the user folder is reported missing, not
// borrowed. CONNECTED is expected wherever firm.dfu was found, even though the data files are
// absent.
const FolderCase kFolderCases[] = {
    {"ExecutableFolderFirst", {"firm.dfu"}, {"firm.dfu"}, {}, false, true, "exe", "CONNECTED"},
    {"UserFolderWhenTheExecutablesHoldsNone", {}, {"firm.dfu"}, {}, false, true, "user", "CONNECTED"},
    // A data file beside the executable makes that folder the package's.
    {"AnyFileKeepsTheExecutableFolder", {"fdata.dfu"}, {"firm.dfu"}, {}, false, true, nullptr,
     "MISSING: firm.dfu, file3.dfu ({exe})"},
    {"NothingAnywhereNamesBothFolders", {}, {}, {}, false, true, nullptr,
     "MISSING: firm.dfu, fdata.dfu, file3.dfu ({exe}; {user})"},
    {"PortableLooksBesideItselfOnly", {}, {"firm.dfu"}, {}, false, false, nullptr,
     "MISSING: firm.dfu, fdata.dfu, file3.dfu ({exe})"},
    {"PackageOptionIsTheOnlyFolder", {"firm.dfu"}, {"firm.dfu"}, {"firm.dfu"}, true, true, "pkg", "CONNECTED"},
    {"PackageOptionEmptyFolder", {"firm.dfu"}, {"firm.dfu"}, {}, true, true, nullptr,
     "MISSING: firm.dfu, fdata.dfu, file3.dfu ({pkg})"},
};

// gtest wants parameter names that are unique and made of letters, digits or underscores, which a
// new row's name has to respect.
INSTANTIATE_TEST_SUITE_P(Cases, PackageFolders, ::testing::ValuesIn(kFolderCases),
                         table_rows::ByName());

TEST(UserPackageFolder, XdgDataHomeThenHomeForTheInstalledProgramOnly) {
    // The two variables are passed as arguments, with nullptr for unset, so the test neither reads
    // nor changes the real environment.
    struct Case {
        const char* exeFolder;
        const char* xdg;
        const char* home;
        const char* folder;
    };
    // The install folder must match as whole path components at the end of an absolute path. A
    // trailing slash is accepted, but "kvx_downloader2", "mylib/kvx_downloader" and the relative
    // "lib/kvx_downloader" give no user folder. A relative HOME gives none either.
    const Case cases[] = {
        {"/usr/lib/kvx_downloader", "/data", "/home/a", "/data/kvx_downloader"},
        {"/usr/local/lib/kvx_downloader/", nullptr, "/home/a", "/home/a/.local/share/kvx_downloader"},
        // Empty and relative XDG_DATA_HOME are ignored, as the XDG rule says.
        {"/usr/lib/kvx_downloader", "", "/home/a", "/home/a/.local/share/kvx_downloader"},
        {"/usr/lib/kvx_downloader", "data", "/home/a", "/home/a/.local/share/kvx_downloader"},
        {"/usr/lib/kvx_downloader", nullptr, nullptr, ""},
        {"/usr/lib/kvx_downloader", nullptr, "home", ""},
        // A portable folder or a build tree keeps everything beside itself.
        {"/home/a/kvx-downloader-1.0-portable-x86_64", "/data", "/home/a", ""},
        {"/home/a/src/build/default/app", "/data", "/home/a", ""},
        {"/usr/lib/kvx_downloader2", "/data", "/home/a", ""},
        {"/opt/mylib/kvx_downloader", "/data", "/home/a", ""},
        {"lib/kvx_downloader", "/data", "/home/a", ""},
    };
    for (const Case& c : cases) {
        // The rows spell out lib/kvx_downloader, so they hold only in a build whose
        // KVX_INSTALL_APPDIR agrees with that.
        EXPECT_EQ(package::UserPackageFolder(c.exeFolder, KVX_INSTALL_APPDIR, c.xdg, c.home), c.folder)
            << c.exeFolder << " " << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
