/*
 * Checks what the dialog takes from lang.ini: its texts, the switch between full and compact
 * layout, and the pause between files. The Entries() table ties a section and key to a built-in
 * default and to a reader of the place where the text lands, and the default, round-trip and
 * shipped-sample tests walk that same table. The fixture points the executable path into a
 * temporary folder, so lang.ini must be written there before LoadLanguageTexts() runs on a created
 * dialog. Expected geometry is worked out from the dialog template and the dialog's font, and an
 * ended process arrives as a ProcessExit exception. The last tests compare the Russian and English
 * ini files with the program's own list of entries.
 */
#include <QDir>
#include <QLabel>
#include <QString>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QWidget>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <iterator>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "app/dialog_template.h"
#include "app/dialog_units.h"
#include "app/ini_reader.h"
#include "app/lang_texts.h"
#include "app/text_encoding.h"
#include "support/dialog_fixture.h"
#include "support/table_rows.h"
#include "support/utf16_text.h"

using dfulib::FailureKind;

namespace {

// Where each entry ends up, and its built-in default.
struct Entry {
    // Rows of one section must stand together: EveryEntryGoesToItsDestination writes a new header
    // whenever this value changes, and a section that appears a second time in the file is not
    // searched.
    const char* section;
    const char* key;
    const char* defaultText;
    // Reads the text back from its destination, either a member of the dialog or a live control,
    // so a row proves the whole way from file to use.
    std::function<std::string(Ckvx_downloaderDlg&)> shown;
};

// A key has one row per destination, so some repeat: title/100 goes to both a member and a
// control, and 1051 to 1053 serve both as messages and as failure reasons. The repeated lines this
// puts into a generated ini do no harm, because they carry the same value.
const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = {
        {"title", "100", "TalvenorPro GPS", [](auto& d) { return d.m_strTitleName; }},
        {"title", "100", "TalvenorPro GPS", [](auto& d) { return d.GetDlgItemText(IDC_TITLE_NAME); }},
        {"title", "101", "TalvenorPro Corvel S", [](auto& d) { return d.GetWindowText(); }},
        {"control", "1001", "Выход", [](auto& d) { return d.GetDlgItemText(IDC_QUIT); }},
        {"control", "1002", "Обновление", [](auto& d) { return d.GetDlgItemText(IDC_UPGRADE); }},
        {"control", "1004", "Информация об обновлении",
         [](auto& d) { return d.GetDlgItemText(IDC_GROUP_UPGRADE_INFO); }},
        {"control", "1005", "Продолжительность", [](auto& d) { return d.GetDlgItemText(IDC_GROUP_DURATION); }},
        {"control", "1006", "Переданный размер данных",
         [](auto& d) { return d.GetDlgItemText(IDC_GROUP_TRANSFERRED); }},
        {"message", "1021", "Нет соединения по USB, проверьте USB-соединение !",
         [](auto& d) { return d.m_strMsgNoConnection; }},
        {"message", "1024", "Talvenor GPS подключен.", [](auto& d) { return d.m_strMsgConnected; }},
        {"message", "1025", "Talvenor GPS разъединен.", [](auto& d) { return d.m_strMsgDisconnected; }},
        {"message", "1030", "Готово", [](auto& d) { return d.m_strMsgDone; }},
        {"message", "1033", "Неверный файл прошивки", [](auto& d) { return d.m_strMsgBadFirmware; }},
        {"message", "1034", "Write %i%% (%i/%i)", [](auto& d) { return d.m_strFmtWrite; }},
        {"message", "1035", "Erase %i%% (%i/%i)", [](auto& d) { return d.m_strFmtErase; }},
        {"message", "1050", "Причина:", [](auto& d) { return d.m_strMsgReason; }},
        {"message", "1051", "Нет прав на устройство USB: установите правило udev 70-kvx-downloader.rules",
         [](auto& d) { return d.m_strMsgNoPermission; }},
        {"message", "1052", "Устройство USB занято другой программой.", [](auto& d) { return d.m_strMsgBusy; }},
        {"message", "1053", "Устройство USB отключилось, подключите его снова.",
         [](auto& d) { return d.m_strMsgGone; }},
        {"message", "1054", "Нет файлов пакета:", [](auto& d) { return d.m_strMsgMissingFiles; }},
        {"message", "1055", "Нет пакета для устройства", [](auto& d) { return d.m_strMsgNoPackage; }},
        {"message", "1056", "В устройстве нет памяти %i для этого файла пакета",
         [](auto& d) { return d.m_strMsgNoMemory; }},
        {"message", "1057", "Идёт обновление. Прервать его? Устройство может остаться без рабочей прошивки.",
         [](auto& d) { return d.m_strMsgConfirmStop; }},
        {"message", "1058", "Прервать", [](auto& d) { return d.m_strMsgYes; }},
        {"message", "1059", "Продолжить", [](auto& d) { return d.m_strMsgNo; }},
        {"message", "1060", "Обновление прерывается…", [](auto& d) { return d.m_strMsgStopping; }},
        // Reasons by failure kind; a refused open's texts serve as reasons too.
        {"message", "1051", "Нет прав на устройство USB: установите правило udev 70-kvx-downloader.rules",
         [](auto& d) { return d.m_failureTexts[FailureKind::NoPermission]; }},
        {"message", "1052", "Устройство USB занято другой программой.",
         [](auto& d) { return d.m_failureTexts[FailureKind::Busy]; }},
        {"message", "1053", "Устройство USB отключилось, подключите его снова.",
         [](auto& d) { return d.m_failureTexts[FailureKind::Gone]; }},
        {"message", "1061", "Проверка не прошла: по адресу {address} записано {expected}, прочитано {read}.",
         [](auto& d) { return d.m_failureTexts[FailureKind::Mismatch]; }},
        {"message", "1062",
         "Устройство защищено от чтения. Снятие защиты стирает всё устройство; его делает только "
         "kvx-flash unprotect по запросу.",
         [](auto& d) { return d.m_failureTexts[FailureKind::Locked]; }},
        {"message", "1063", "Устройство отказало: статус {status}, состояние {state}.",
         [](auto& d) { return d.m_failureTexts[FailureKind::Refused]; }},
        {"message", "1064", "Устройство слишком долго занято и не отвечает.",
         [](auto& d) { return d.m_failureTexts[FailureKind::RetryLimit]; }},
        {"message", "1065", "Устройство не умеет того, что нужно для обновления.",
         [](auto& d) { return d.m_failureTexts[FailureKind::Unsupported]; }},
        {"message", "1066", "Файл {file} не читается или повреждён.",
         [](auto& d) { return d.m_failureTexts[FailureKind::FileFault]; }},
        {"message", "1067", "Образы пакета задают разные байты по адресу {address} ({file}).",
         [](auto& d) { return d.m_failureTexts[FailureKind::Overlap]; }},
    };
    return entries;
}

// Compact mode hides these but does not move them: ExpectLayout still wants them at their template
// place.
constexpr int kHiddenWhenCompact[] = {IDC_GROUP_UPGRADE_INFO, IDC_GROUP_DURATION, IDC_GROUP_TRANSFERRED,
                                      IDC_ELAPSED, IDC_TRANSFERRED};
// These move up by 80 pixels while the window loses 90, so the bottom margin shrinks by 10.
constexpr int kRaisedWhenCompact[] = {IDC_PROGRESS, IDC_UPGRADE, IDC_QUIT};

// Taking the array by reference keeps its length N; as a plain pointer it would give std::begin
// and std::end nothing to work with.
template <std::size_t N>
bool Contains(const int (&ids)[N], int id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// The sample lang.ini lies in res/ of the source tree; the build names it,
// since __FILE__ may be relative (a compiler cache rewrites it).
std::string SourceRoot() { return KVX_SOURCE_DIR; }

// Leaves creating the dialog to the test, so that a test can first change the executable path, the
// services or the ini file.
class LangTextsTest : public DialogTest {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running with an unusable folder.
        ASSERT_TRUE(dir.isValid());
        // Only the path matters; no executable is made there. Its folder is where the dialog looks
        // for lang.ini.
        platform.exePath = dir.filePath(QStringLiteral("kvx_downloader")).toStdString();
    }

    // Binary mode lets CRLF, Windows-1251 and UTF-16 bytes reach the file unchanged. The stream is
    // a temporary, so the file is flushed and closed when the statement ends, before a load can
    // open it. An earlier lang.ini is replaced.
    void WriteLangIni(const std::string& bytes) {
        std::ofstream(dir.filePath(QStringLiteral("lang.ini")).toStdString(), std::ios::binary) << bytes;
    }

    // Calls the loading step directly instead of OnInitDialog(), so a test sees the effect of the
    // texts alone.
    void Load(const std::string& langIni) {
        WriteLangIni(langIni);
        Create();
        dlg->LoadLanguageTexts();
    }

    // The template's place of the window and a control, in pixels.
    QSize TemplateSize() const {
        const DialogTemplate& t = MainDialogTemplate();
        // Dialog units scale with the font, so the pixels are computed from the created dialog's
        // font instead of being written down as numbers that would hold on one machine only.
        return DialogUnitsToPixels(BaseUnitsOf(dlg->font()), t.x, t.y, t.w, t.h).size();
    }
    QRect TemplateRect(int id) const {
        for (const ControlTemplate& c : MainDialogTemplate().controls)
            if (c.id == id) return DialogUnitsToPixels(BaseUnitsOf(dlg->font()), c.x, c.y, c.w, c.h);
        // Not fatal, as a function that returns a value cannot use ASSERT or FAIL. The caller goes
        // on with an empty rectangle and most likely reports a second mismatch.
        ADD_FAILURE() << "no control " << id;
        return {};
    }

    // Compares the whole dialog with the template. Needs a created dialog; with compact false it
    // also holds before the texts are loaded.
    void ExpectLayout(bool compact) {
        for (const ControlTemplate& c : MainDialogTemplate().controls) {
            SCOPED_TRACE(c.id);
            QWidget* w = dlg->GetDlgItem(c.id);
            // Ends this helper only; the calling test goes on after it.
            ASSERT_NE(w, nullptr);
            // Controls the template marks invisible stay hidden in both layouts. isHidden()
            // reports the control's own state, whereas isVisible() would also be false just
            // because the dialog is not on screen.
            const bool hidden = (c.flags & kCtlVisible) == 0 || (compact && Contains(kHiddenWhenCompact, c.id));
            EXPECT_EQ(w->isHidden(), hidden);
            // For example, a raised control whose template top is 200 is expected at 120 in
            // compact mode, and at 200 in the full layout.
            const int raise = compact && Contains(kRaisedWhenCompact, c.id) ? 80 : 0;
            EXPECT_EQ(w->geometry(), TemplateRect(c.id).translated(0, -raise));
        }
        // The height alone changes: a template height of 300 pixels becomes 210. Minimum and
        // maximum must follow, because Qt holds a resize within those limits and the user could
        // otherwise stretch the window.
        const QSize expected = TemplateSize() - QSize(0, compact ? 90 : 0);
        EXPECT_EQ(dlg->size(), expected);
        EXPECT_EQ(dlg->minimumSize(), expected);
        EXPECT_EQ(dlg->maximumSize(), expected);
    }

    QTemporaryDir dir;
};

TEST_F(LangTextsTest, MissingFileSaysSoAndEndsBeforeAnythingElse) {
    Create();
    const QPoint placeBefore = dlg->pos();
    try {
        // The whole start-up runs here, not just the load, to show that the missing file stops it
        // before the later steps.
        dlg->OnInitDialog();
        // Reached only if OnInitDialog() returns; without it a start-up that carried on would slip
        // past the exit code check.
        FAIL() << "the process did not end";
    } catch (const ProcessExit& exit) {
        // Whoever started the program learns it did not run.
        EXPECT_EQ(exit.code, 1);
    }
    // Comparing the whole list also proves that there was exactly one box.
    EXPECT_EQ(platform.boxes, std::vector<std::string>{"lang.ini not exist!"});
    // The box cannot say where it looked; the debug output does.
    EXPECT_EQ(platform.debugText(), "lang.ini not found: " + dir.filePath(QStringLiteral("lang.ini")).toStdString() + "\n");
    // Nothing after the box: no texts, no timer, no discovery.
    EXPECT_EQ(dlg->GetWindowText(), "Q742 Ver.0.94");
    // This is the text from creation. The built-in default "Выход" arrives with a load, so seeing
    // it here would mean that texts were set in spite of the missing file.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_QUIT), "Quit");
    EXPECT_TRUE(dlg->m_strMsgDone.empty());
    EXPECT_FALSE(dlg->timerRunning());
    EXPECT_TRUE(lister.asked.empty());
    EXPECT_TRUE(library.calls.empty());
    EXPECT_EQ(dlg->pos(), placeBefore);
    ExpectLayout(false);
}

TEST_F(LangTextsTest, LangIniIsLookedForBesideTheExecutableOnly) {
    // A lang.ini in a sub-folder named like the executable does not count.
    platform.exePath = dir.filePath(QStringLiteral("bin/kvx_downloader")).toStdString();
    // The ini goes into the parent of the folder named by exePath. The dialog looks in bin/, finds
    // nothing and ends the process, which shows that it does not search upwards.
    WriteLangIni("[title]\n100=here\n");
    Create();
    EXPECT_THROW(dlg->LoadLanguageTexts(), ProcessExit);
    EXPECT_EQ(platform.boxes.size(), 1u);
}

TEST_F(LangTextsTest, EmptyFileGivesEveryDefaultTheFullLayoutAndOneSecondPause) {
    // An empty file is still a present one: no box and no exit, just the default for each entry.
    Load("");
    for (const Entry& e : Entries()) {
        SCOPED_TRACE(std::string(e.section) + "/" + e.key);
        EXPECT_EQ(e.shown(*dlg), e.defaultText);
    }
    EXPECT_EQ(dlg->m_nFilePauseMs, 1000u);
    EXPECT_TRUE(platform.boxes.empty());
    ExpectLayout(false);
}

TEST_F(LangTextsTest, EveryEntryGoesToItsDestination) {
    std::string ini;
    std::string section;
    for (const Entry& e : Entries()) {
        // The assignment inside the expression remembers the section while writing its header, so
        // the text begins "[title]", "100=title/100 текст". Values carry their own section and
        // key, so a text that lands in the wrong place is recognised.
        if (section != e.section) ini += std::string("[") + (section = e.section) + "]\n";
        ini += std::string(e.key) + "=" + e.section + "/" + e.key + " текст\n";
    }
    ini += "[title]\n200=YES\n";  // a later section of the same name is not searched
    Load(ini);
    for (const Entry& e : Entries()) {
        SCOPED_TRACE(std::string(e.section) + "/" + e.key);
        EXPECT_EQ(e.shown(*dlg), std::string(e.section) + "/" + e.key + " текст");
    }
    // title/200 absent from the first [title]: its default "YES" keeps the full layout.
    ExpectLayout(false);
}

TEST_F(LangTextsTest, FieldsOfTheBoundControlsSurviveTheLoad) {
    WriteLangIni("");
    Create();
    // Puts texts into the controls before the load. A load that pushed the bound fields out
    // without first fetching what the controls hold would overwrite them.
    dlg->SetDlgItemText(IDC_TITLE_MESSAGE, "status");
    dlg->SetDlgItemText(IDC_ELAPSED, "00:01:02");
    dlg->LoadLanguageTexts();
    EXPECT_EQ(dlg->m_strTitleMessage, "status");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), "status");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_ELAPSED), "00:01:02");
}

struct LayoutCase {
    const char* name;
    // The full content of lang.ini and not just the value, so blanks, quotes and letter case reach
    // the reader as written.
    const char* titleSection;
    bool compact;
};

using table_rows::PrintTo;

class CompactSwitch : public LangTextsTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CompactSwitch, OnlyExactlyYesKeepsTheFullLayout) {
    Create();
    // The dialog is created before the file is written, unlike in Load(), so that its position can
    // be noted first. Going compact may shrink the window but must not move it.
    const QPoint placeBefore = dlg->pos();
    WriteLangIni(GetParam().titleSection);
    dlg->LoadLanguageTexts();
    ExpectLayout(GetParam().compact);
    EXPECT_EQ(dlg->pos(), placeBefore);
    // The texts are set whatever the layout.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_QUIT), "Выход");
}

// Blanks and a pair of quotes around the value are dropped before the comparison, but letter case
// counts. An absent key falls back to "YES" and keeps the full layout, while "200=" is a value of
// its own, differs from "YES" and gives the compact one.
INSTANTIATE_TEST_SUITE_P(
    Title200, CompactSwitch,
    ::testing::Values(LayoutCase{"Absent", "[title]\n", false}, LayoutCase{"Yes", "[title]\n200=YES\n", false},
                      LayoutCase{"YesWithBlanks", "[title]\n200 =  YES \n", false},
                      LayoutCase{"YesQuoted", "[title]\n200=\"YES\"\n", false},
                      LayoutCase{"LowerCase", "[title]\n200=yes\n", true},
                      LayoutCase{"MixedCase", "[title]\n200=Yes\n", true},
                      LayoutCase{"Empty", "[title]\n200=\n", true}, LayoutCase{"No", "[title]\n200=NO\n", true}),
    table_rows::ByName());

TEST_F(LangTextsTest, CompactLayoutInPixels) {
    Load("[title]\n200=NO\n");
    // Spelled out once against the template, beyond the shared helper.
    EXPECT_EQ(dlg->GetDlgItem(IDC_PROGRESS)->geometry(), TemplateRect(IDC_PROGRESS).translated(0, -80));
    EXPECT_EQ(dlg->GetDlgItem(IDC_UPGRADE)->geometry().topLeft(), TemplateRect(IDC_UPGRADE).topLeft() - QPoint(0, 80));
    EXPECT_EQ(dlg->GetDlgItem(IDC_QUIT)->size(), TemplateRect(IDC_QUIT).size());
    EXPECT_EQ(dlg->height(), TemplateSize().height() - 90);
    EXPECT_EQ(dlg->width(), TemplateSize().width());
    // Guards against hiding too much: these controls must remain when the details are gone.
    for (const int id : {IDC_TITLE_NAME, IDC_TITLE_MESSAGE, IDC_STATIC, IDC_PROGRESS, IDC_UPGRADE, IDC_QUIT})
        EXPECT_FALSE(dlg->GetDlgItem(id)->isHidden()) << id;
}

TEST_F(LangTextsTest, LongTextsAreCutTo255BytesOnACharacterBoundary) {
    std::string cyrillic;
    // "Щ" takes two bytes in UTF-8, so this makes 300 bytes, and a cut at 255 would split the
    // 128th letter.
    for (int i = 0; i < 150; ++i) cyrillic += "Щ";
    Load("[title]\n100=" + std::string(300, 'T') + "\n[control]\n1001=" + cyrillic + "\n");
    EXPECT_EQ(dlg->m_strTitleName, std::string(255, 'T'));
    EXPECT_EQ(dlg->GetDlgItemText(IDC_TITLE_NAME), std::string(255, 'T'));
    const std::string quit = dlg->GetDlgItemText(IDC_QUIT);
    // The cut steps back to 254 bytes, which is 127 whole letters, while the single-byte T's above
    // fill all 255.
    EXPECT_EQ(quit, cyrillic.substr(0, 254));
    EXPECT_TRUE(IsValidUtf8(quit));
}

TEST_F(LangTextsTest, Windows1251FileReadsAsCyrillic) {
    // "Готово", "Выход" and "Связь" in Windows-1251; "Связь" in UTF-8 stays as it is.
    Load("[control]\r\n1001=\xC2\xFB\xF5\xEE\xE4\r\n[message]\r\n1030=\xC3\xEE\xF2\xEE\xE2\xEE\r\n"
         "1024=Связь\r\n1025=\xD1\xE2\xFF\xE7\xFC\r\n");
    // One file mixes both encodings, so the choice cannot be made once for the whole file: bytes
    // that are not valid UTF-8 are read as Windows-1251, and valid UTF-8 is kept. The values must
    // also come out without the carriage return of their CRLF line ends.
    EXPECT_EQ(dlg->GetDlgItemText(IDC_QUIT), "Выход");
    EXPECT_EQ(dlg->m_strMsgDone, "Готово");
    EXPECT_EQ(dlg->m_strMsgConnected, "Связь");
    EXPECT_EQ(dlg->m_strMsgDisconnected, "Связь");
}

TEST_F(LangTextsTest, Utf16FileOfEitherByteOrderIsRead) {
    const std::string utf8 = "[title]\r\n101=Корвел\r\n[control]\r\n1001=Выход из программы\r\n";
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "UTF-16 BE" : "UTF-16 LE");
        // Load() calls Create(), so the second pass gets a new dialog; texts left from the first
        // byte order could otherwise make it pass.
        dlg = std::make_unique<Ckvx_downloaderDlg>(services());
        Load(Utf16File(utf8, bigEndian));
        EXPECT_EQ(dlg->GetWindowText(), "Корвел");
        EXPECT_EQ(dlg->GetDlgItemText(IDC_QUIT), "Выход из программы");
        EXPECT_EQ(dlg->GetDlgItemText(IDC_UPGRADE), "Обновление");  // not in the file: its default
    }
}

// Markup in lang.ini is shown as the characters it is made of: never as a
// heading, never loading an image.
TEST_F(LangTextsTest, MarkupInATextIsShownLiterally) {
    const std::string markup = "<h1>Big</h1><img src=\"/etc/logo.png\"><b>bold</b>";
    Load("[title]\n100=" + markup + "\n[message]\n1021=" + markup + "\n");
    dlg->RefreshDevice();  // no device: the status line shows message/1021
    for (const int id : {IDC_TITLE_NAME, IDC_TITLE_MESSAGE}) {
        SCOPED_TRACE(id);
        auto* label = qobject_cast<QLabel*>(dlg->GetDlgItem(id));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), markup);
        // Checked separately because text() returns the raw string in either format. A QLabel left
        // on its automatic format would take these tags for rich text and render them.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

// A status line longer than its one line (a long folder among missing
// files) can still be read whole, as typed, from its tooltip.
TEST_F(LangTextsTest, ATextTooLongForItsLineIsWholeInTheTooltip) {
    Load("");
    const std::string longText = "Нет файлов пакета: firm.dfu <b>x</b> (/home/" + std::string(120, 'd') + ")";
    // Long first, then short on the same dialog: the second pass shows that a tooltip no longer
    // needed is removed.
    for (const std::string& text : {longText, std::string("short")}) {
        dlg->m_strTitleMessage = text;
        // Carries the field to its control, and that is the moment the tooltip must be set or
        // cleared.
        dlg->UpdateData(false);
        // Parsed as HTML below, since Qt may show a tooltip as rich text. An unescaped <b> would
        // be swallowed as a tag, and the plain text would no longer equal the original.
        const QString tip = dlg->GetDlgItem(IDC_TITLE_MESSAGE)->toolTip();
        if (text == longText)
            EXPECT_EQ(QTextDocumentFragment::fromHtml(tip).toPlainText().toStdString(), text);
        else
            EXPECT_TRUE(tip.isEmpty());
    }
}

// The caption says when the simulated device stands in for hardware,
// whatever caption lang.ini gives.
TEST_F(LangTextsTest, CaptionEndsWithDemoOnTheSimulatedDevice) {
    struct Case {
        bool simulated;
        const char* ini;
        const char* caption;
    };
    // Covers both sources of the caption: with an empty file the suffix follows the built-in
    // default, otherwise the text from the file.
    for (const Case& c : {Case{true, "", "TalvenorPro Corvel S (demo)"}, Case{true, "[title]\n101=Corvel\n", "Corvel (demo)"},
                          Case{false, "[title]\n101=Corvel\n", "Corvel"}, Case{false, "", "TalvenorPro Corvel S"}}) {
        SCOPED_TRACE(c.caption);
        DialogServices s = services();
        // Set before the dialog is constructed from these services.
        s.simulatedDevice = c.simulated;
        dlg = std::make_unique<Ckvx_downloaderDlg>(s);
        Load(c.ini);
        EXPECT_EQ(dlg->GetWindowText(), c.caption);
        EXPECT_EQ(dlg->windowTitle().toStdString(), c.caption);
    }
}

struct PauseCase {
    const char* name;
    const char* line;
    std::uint32_t pauseMs;
};

// GoogleTest finds this through the namespace of its argument, so a failing case is shown as its
// ini line instead of as raw bytes.
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.line; }

class FilePause : public LangTextsTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(FilePause, ReadAsTheProfileIntegerOfControl9000) {
    Load(std::string("[control]\n") + GetParam().line + "\n");
    EXPECT_EQ(dlg->m_nFilePauseMs, GetParam().pauseMs) << GetParam().line;
}

// Reading stops at the first character that is not a digit, so "12abc" gives 12 and "abc" gives 0;
// a negative number gives 0 too. An empty value counts as absent here and gives 1000, unlike
// title/200. 4294968296 is 2^32 + 1000 and would wrap to one second in 32 bits, but must give the
// upper bound of 600000; the 26 digits do the same for 64 bits.
INSTANTIATE_TEST_SUITE_P(Control9000, FilePause,
                         ::testing::Values(PauseCase{"Zero", "9000=0", 0}, PauseCase{"Value2500", "9000=2500", 2500},
                                           PauseCase{"Letters", "9000=abc", 0},
                                           PauseCase{"DigitsThenLetters", "9000=12abc", 12},
                                           PauseCase{"Negative", "9000=-5", 0}, PauseCase{"Empty", "9000=", 1000},
                                           PauseCase{"OtherKey", "9001=5", 1000},
                                           // At most ten minutes; a larger number never wraps to a short one.
                                           PauseCase{"TenMinutes", "9000=600000", 600000},
                                           PauseCase{"JustOverTenMinutes", "9000=600001", 600000},
                                           PauseCase{"TwoToThe32", "9000=4294967296", 600000},
                                           PauseCase{"OverTwoToThe32", "9000=4294968296", 600000},
                                           PauseCase{"TwentySixDigits", "9000=99999999999999999999999999", 600000}),
                         table_rows::ByName());

TEST_F(LangTextsTest, UnknownEntriesMixedCaseNamesAndDuplicates) {
    // The 1001 under [extra] comes first in the file, so a lookup that ignored sections would
    // return it. Section names match in any letter case, and of two equal keys the first wins.
    Load("; lang.ini for testing\n"
         "[extra]\n1001=not the quit text\n"
         "[TITLE]\n100=First\n100=Second\n9999=ignored\n"
         "[Control]\n1001=Quit it\nunknown=1\n"
         "[MeSsAgE]\n1030=Done\n1030=Done again\n");
    EXPECT_EQ(dlg->m_strTitleName, "First");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_QUIT), "Quit it");
    EXPECT_EQ(dlg->m_strMsgDone, "Done");
    // Everything else keeps its default.
    EXPECT_EQ(dlg->GetWindowText(), "TalvenorPro Corvel S");
    EXPECT_EQ(dlg->GetDlgItemText(IDC_UPGRADE), "Обновление");
    EXPECT_EQ(dlg->m_strMsgConnected, "Talvenor GPS подключен.");
    EXPECT_EQ(dlg->m_nFilePauseMs, 1000u);
    ExpectLayout(false);
}

TEST_F(LangTextsTest, ShippedSampleHoldsEveryEntryWithTheDefaults) {
    const std::string sample = SourceRoot() + "/res/lang.ini";
    std::ifstream in(sample, std::ios::binary);
    ASSERT_TRUE(in) << sample;
    std::ostringstream read;
    read << in.rdbuf();
    const std::string bytes = read.str();
    // Tested on the raw bytes, because the reader also accepts Windows-1251 and would hide a file
    // saved in the wrong encoding.
    EXPECT_TRUE(IsValidUtf8(bytes));
    const IniFile ini(bytes);
    for (const Entry& e : Entries()) {
        SCOPED_TRACE(std::string(e.section) + "/" + e.key);
        // The fallback is a string that no entry holds. With the real default as fallback, a key
        // absent from the sample would go unnoticed.
        EXPECT_EQ(ini.ReadString(e.section, e.key, "\x01missing"), e.defaultText);
    }
    // The layout switch and the pause are settings without a text destination, so Entries() has no
    // rows for them and they are checked here.
    EXPECT_EQ(ini.ReadString("title", "200", "\x01missing"), "YES");
    EXPECT_EQ(ini.ReadString("control", "9000", "\x01missing"), "1000");
}

// The section/key pairs a file holds, in the order they appear.
std::vector<std::string> KeysOf(const std::string& path) {
    // Reads the lines directly instead of through IniFile, whose lookup by name would show neither
    // the order of keys nor repeated or surplus ones.
    std::ifstream in(path, std::ios::binary);
    // An unreadable file is reported and gives an empty list, so the caller's comparison fails as
    // well.
    EXPECT_TRUE(in) << path;
    std::vector<std::string> keys;
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // For "[title]" the bracket is found at 6, so 5 characters from position 1 give
            // "title".
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        // A line without "=" is taken whole as a key, so a stray line shows up as a difference.
        keys.push_back(section + "/" + line.substr(0, line.find('=')));
    }
    return keys;
}

TEST_F(LangTextsTest, EnglishTextsHoldEveryKeyOfLangIniAndOfTheDefaults) {
    std::vector<std::string> defaults;
    // This is the program's own list, not the table above. It has to include title/200 and
    // control/9000, since lang.ini holds them and the lists must be equal.
    for (const LangEntry& e : LangTextEntries()) defaults.push_back(std::string(e.section) + "/" + e.key);
    const std::vector<std::string> russian = KeysOf(SourceRoot() + "/res/lang.ini");
    const std::vector<std::string> english = KeysOf(SourceRoot() + "/res/lang.en.ini");
    // Equality of the lists covers order and number too, so adding an entry means adding it at the
    // same place in both ini files.
    EXPECT_EQ(russian, defaults);
    EXPECT_EQ(english, defaults);

    // Every English text is read whole and in full, and is English.
    std::ifstream in(SourceRoot() + "/res/lang.en.ini", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_TRUE(IsValidUtf8(bytes.str()));
    const IniFile ini(bytes.str());
    for (const LangEntry& e : LangTextEntries()) {
        SCOPED_TRACE(std::string(e.section) + "/" + e.key);
        // An absent key reads as empty text and is caught by the next check.
        const std::string text = ini.ReadString(e.section, e.key, "");
        EXPECT_FALSE(text.empty());
        EXPECT_LT(text.size(), IniFile::kMaxTextBytes);
        // 0xD0 is the UTF-8 lead byte of the Cyrillic capitals and of the small letters "а" to
        // "п", so an entry left in Russian will normally contain it.
        EXPECT_EQ(text.find("\xD0"), std::string::npos) << "Cyrillic in the English texts";
        // The limit counts bytes, not letters: 128 Cyrillic letters already take 256.
        EXPECT_LT(std::string(e.defaultText).size(), IniFile::kMaxTextBytes);
    }
}

TEST_F(LangTextsTest, LangOptionNamesTheFileInsteadOfTheOneBesideTheExecutable) {
    // A readable file beside the executable with a different text, so the result tells which of
    // the two was used.
    WriteLangIni("[message]\n1030=beside\n");
    const std::string english = dir.filePath(QStringLiteral("texts/en.ini")).toStdString();
    // An output stream does not create folders, so this one has to exist first.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("texts")));
    std::ofstream(english, std::ios::binary) << "[message]\n1030=Done\n";
    Create();
    // Must come before the load, which is when the chosen path is used.
    dlg->UseFiles({english, "", ""});
    dlg->LoadLanguageTexts();
    EXPECT_EQ(dlg->m_strMsgDone, "Done");

    // A named file that is missing is said so by its name; the one beside
    // the executable does not stand in for it.
    const std::string missing = dir.filePath(QStringLiteral("texts/none.ini")).toStdString();
    // A new dialog, so neither the texts nor the file choice of the first half carry over.
    dlg = std::make_unique<Ckvx_downloaderDlg>(services());
    Create();
    dlg->UseFiles({missing, "", ""});
    try {
        dlg->LoadLanguageTexts();
        FAIL() << "the process did not end";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 1);
    }
    // The box names the full path given, whereas the default file appears there as plain
    // "lang.ini". The single element also shows that the first load opened no box.
    EXPECT_EQ(platform.boxes, std::vector<std::string>{missing + " not exist!"});
    EXPECT_EQ(platform.debugText(), "lang.ini not found: " + missing + "\n");
}

}  // namespace
