// Every text the window shows on its progress bar and its status line can
// be read whole, in the compact layout, with the shipped Russian and English
// texts, on the window as the program runs it (window_e2e.h). The window is
// taken through every state that puts a text there: a run that ends done
// after a pause between its files; runs that end not verified, one for each
// reason a read-back can fail; a stop; a device that is missing, cannot be
// opened for each reason there is, has no package or misses its files. Each
// text it shows is noted on the way, and each is measured against its
// control with the font that control draws it in.
//
// A run that ends not verified leaves the bar amber, not the green of done,
// with its text as legible over it as done's is: read from the window's
// screenshot. With KVX_WINDOW_SHOTS=DIR the window as the done run and the
// first not-verified run leave it is saved there as done-<texts file>.png and
// unverified-<texts file>.png, for a person to look at.
#include <QImage>
#include <QLabel>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "app/lang_texts.h"
#include "app/text_codec.h"
#include "e2e/window_e2e.h"
#include "upgrade/template_format.h"

using namespace e2e;

namespace {

// A per-user package folder as an installed window has it: the missing-files
// text names it after the executable's folder.
constexpr char kUserFolder[] = "/home/operator/.local/share/kvx_downloader";

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// The shipped file as a production line sets it up: the compact layout, and
// the longest pause lang.ini can ask for, so the countdown shows its widest
// number.
std::string CompactTexts(const char* file) {
    std::ifstream in(std::string(KVX_SOURCE_DIR) + "/res/" + file, std::ios::binary);
    EXPECT_TRUE(in) << file;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string texts = bytes.str();
    Replace(texts, "\n200=YES\n", "\n200=NO\n");
    Replace(texts, "\n9000=1000\n", "\n9000=" + std::to_string(kMaxFilePauseMs) + "\n");
    return texts;
}

// The bus as it is, except that once armed it pulls the device it lists out
// right after the listing: the device is gone when the window opens it.
class VanishingLister : public InterfaceLister {
public:
    explicit VanishingLister(InterfaceLister& bus) : bus_(bus) {}

    std::function<void()> pullAfterListing;

    std::optional<std::vector<::PresentInterface>> ListPresent(const dfulib::Guid& interfaceClass) override {
        auto present = bus_.ListPresent(interfaceClass);
        if (auto pull = std::exchange(pullAfterListing, nullptr)) pull();
        return present;
    }

private:
    InterfaceLister& bus_;
};

// WCAG's relative luminance of an sRGB colour, and the contrast ratio of two
// colours (1 to 21): how legible text in one is over the other.
double Luminance(const QColor& colour) {
    const auto linear = [](int c) {
        const double v = c / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.red()) + 0.7152 * linear(colour.green()) + 0.0722 * linear(colour.blue());
}

double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct UnverifiedCase {
    const char* name;
    std::function<void(SimConfig&)> device;
    // The reason the library gives, where the simulated device cannot
    // bring it about: the same unread bytes, told another way.
    std::optional<std::pair<UnverifiedCause, const char*>> told;
    std::string Ckvx_downloaderDlg::*reason;
};

class TextsFit : public WindowE2E, public ::testing::WithParamInterface<const char*> {
protected:
    TextsFit() {
        langIni = CompactTexts(GetParam());
        windowLister = &vanishing;
    }

    // Each text as the window shows it, with the first moment it was seen.
    void Note(const std::string& when) {
        status.emplace(dlg->GetDlgItemText(IDC_TITLE_MESSAGE), when);
        bar.emplace(dlg->m_ctrlProgress.DisplayText(), when);
    }

    // Presses upgrade and ticks to the run's end, noting every tick; a
    // pause goes by in long strides once its countdown shows its full length.
    void RunToTheEnd(const std::string& when) {
        ASSERT_TRUE(dlg->m_btnUpgrade->isEnabled()) << when;
        const std::string countdown = dlg->m_strMsgPauseLeft.substr(0, dlg->m_strMsgPauseLeft.find('%'));
        dlg->OnBnClickedUpgrade();
        ASSERT_TRUE(TickUntil([&] {
            Note(when);
            if (dlg->Run().Pausing() && dlg->m_strTitleMessage.rfind(countdown, 0) == 0) platform.tick += 97 * 1000;
            return Idle();
        })) << when;
        Note(when);
    }

    bool SawStatusStartingWith(const std::string& start) const {
        return std::any_of(status.begin(), status.end(),
                           [&](const auto& seen) { return seen.first.rfind(start, 0) == 0; });
    }

    bool SawBarStartingWith(const std::string& start) const {
        return std::any_of(bar.begin(), bar.end(), [&](const auto& seen) { return seen.first.rfind(start, 0) == 0; });
    }

    // The window as a person sees it; saved as <name>-<texts file>.png when
    // there is a name and KVX_WINDOW_SHOTS names a folder.
    QImage Shot(const char* name = nullptr) {
        const QImage shot = dlg->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (const char* shots = std::getenv("KVX_WINDOW_SHOTS"); shots && name) {
            const QString path = QString::fromUtf8(shots) + "/" + name + "-" + GetParam() + ".png";
            EXPECT_TRUE(shot.save(path)) << path.toStdString();
        }
        return shot;
    }

    // The colour most of the bar's area has in `shot`: its fill, whatever
    // part the text covers.
    QColor BarFill(const QImage& shot) const {
        const CTextProgressCtrl& ctrl = dlg->m_ctrlProgress;
        const QRect area = ctrl.ClientRect().translated(ctrl.mapTo(dlg.get(), QPoint(0, 0)));
        std::map<QRgb, int> seen;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) ++seen[shot.pixel(x, y)];
        return QColor(std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                      })->first);
    }

    // The contrast of the text over the filled part, as `shot` shows the fill.
    double TextContrast(const QImage& shot) const {
        return Contrast(ToQColor(dlg->m_ctrlProgress.GetBarTextColor()), BarFill(shot));
    }

    VanishingLister vanishing{lister};
    std::map<std::string, std::string> status;
    std::map<std::string, std::string> bar;
};

TEST_P(TextsFit, EveryTextOfTheBarAndTheStatusLineReadsWhole) {
    Note("connected");

    RunToTheEnd("run that ends done");
    EXPECT_EQ(dlg->m_strTitleMessage, dlg->m_strMsgDone);
    EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), dlg->m_strMsgDone);
    const QImage doneShot = Shot("done");
    const QColor doneGreen(0, 128, 0);
    EXPECT_EQ(BarFill(doneShot), doneGreen);
    const double doneContrast = TextContrast(doneShot);

    const UnverifiedCase unverified[] = {
        {"no upload", [](SimConfig& c) { c.attributes = kAttrCanDnload; }, std::nullopt,
         &Ckvx_downloaderDlg::m_strMsgNoUpload},
        {"unreadable sectors", [](SimConfig& c) { c.alternates[1].layout = "@Data Flash  /0x90000000/64*004Kf"; },
         std::nullopt, &Ckvx_downloaderDlg::m_strMsgUnreadable},
        {"read refused", [](SimConfig& c) { c.attributes = kAttrCanDnload; },
         std::pair{UnverifiedCause::ReadRefused, "the device refused to read 0x08000000 (read protection?)"},
         &Ckvx_downloaderDlg::m_strMsgReadRefused},
        {"short read", [](SimConfig& c) { c.attributes = kAttrCanDnload; },
         std::pair{UnverifiedCause::ShortRead, "the device read 512 of 2048 bytes at 0x08000000"},
         &Ckvx_downloaderDlg::m_strMsgShortRead},
    };
    for (const UnverifiedCase& c : unverified) {
        SCOPED_TRACE(c.name);
        SimConfig config = Ostrel();
        c.device(config);
        Replug(config);
        log.onSummary = [&c](PassSummary& summary) {
            if (c.told && !summary.unverified.empty()) {
                summary.unverifiedCause = c.told->first;
                summary.unverified = c.told->second;
            }
        };
        RunToTheEnd(std::string("run not verified: ") + c.name);
        log.onSummary = nullptr;
        EXPECT_EQ(dlg->Run().Result().kind, run::WriteResult::Kind::Unverified);
        // The bar keeps the short result; the status line says why.
        EXPECT_EQ(dlg->m_ctrlProgress.GetWindowText(), dlg->m_strMsgUnverified);
        EXPECT_EQ(dlg->m_strTitleMessage, dlg->m_strMsgUnverified + ": " + (*dlg).*c.reason);
        // Amber over the whole bar: between the green of done (hue 120) and
        // red (0), saturated, and its text at least as legible as done's.
        const QImage shot = Shot(&c == &unverified[0] ? "unverified" : nullptr);
        const QColor fill = BarFill(shot);
        EXPECT_EQ(dlg->m_ctrlProgress.GetPosition(), 100);
        EXPECT_GE(fill.hue(), 30) << fill.name().toStdString();
        EXPECT_LE(fill.hue(), 60) << fill.name().toStdString();
        EXPECT_GE(fill.saturation(), 200) << fill.name().toStdString();
        EXPECT_GE(TextContrast(shot), doneContrast);
    }

    // The device is there but the window cannot use it: the reason takes
    // the place of the no-connection text.
    bus->Unplug(devicePath);
    DeliverEvents();
    Note("no device");
    EXPECT_EQ(dlg->m_strTitleMessage, dlg->m_strMsgNoConnection);
    for (const OpenFault fault : {OpenFault::NoPermission, OpenFault::Busy}) {
        SimConfig config = Ostrel();
        config.faults.openFault = fault;
        Replug(config);
        Note("open refused");
    }
    Replug(Ostrel());
    vanishing.pullAfterListing = [this] { bus->Unplug(devicePath); };
    dlg->RefreshDevice();
    Note("device gone before its open");
    EXPECT_EQ(dlg->m_strTitleMessage, dlg->m_strMsgGone);
    DeliverEvents();

    // The device is identified but has no package: the reason takes the
    // place of the connected text.
    SimConfig other = Ostrel();
    other.alternates[0].layout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    Replug(other);
    Note("no package for the device");
    // With none of them beside the executable, every file and both folders
    // looked in are named.
    for (const Package& p : packages) ASSERT_TRUE(QFile::remove(dir.filePath(QString::fromUtf8(p.name))));
    dlg->UseFiles({"", "", kUserFolder});
    Replug(Ostrel());
    Note("package files missing");
    EXPECT_NE(dlg->m_strTitleMessage.find(kUserFolder), std::string::npos) << dlg->m_strTitleMessage;

    // A run stopped on the person's word, which ends the program.
    for (const Package& p : packages) WritePackage(dir, p);
    dlg->RefreshDevice();
    dlg->OnBnClickedUpgrade();
    platform.answerYes = true;
    dlg->OnBnClickedQuit();
    Note("stopping");
    EXPECT_EQ(dlg->m_strTitleMessage, dlg->m_strMsgStopping);
    ASSERT_TRUE(TickUntil([&] { return !platform.quits.empty(); }));

    // The window went through every text it has for these two places.
    for (const std::string& text :
         {dlg->m_strMsgConnected, dlg->m_strMsgDone, dlg->m_strMsgNoConnection, dlg->m_strMsgNoPermission,
          dlg->m_strMsgBusy, dlg->m_strMsgGone, dlg->m_strMsgStopping})
        EXPECT_EQ(status.count(text), 1u) << text;
    for (const UnverifiedCase& c : unverified)
        EXPECT_EQ(status.count(dlg->m_strMsgUnverified + ": " + (*dlg).*c.reason), 1u) << c.name;
    EXPECT_TRUE(SawStatusStartingWith(dlg->m_strMsgNoPackage + ' '));
    EXPECT_TRUE(SawStatusStartingWith(dlg->m_strMsgMissingFiles + ' '));
    const int fullPause = static_cast<int>(kMaxFilePauseMs / 1000);
    EXPECT_EQ(status.count(upgrade::FormatIntegers(dlg->m_strMsgPauseLeft, {fullPause})), 1u);
    for (const std::string& text : {dlg->m_strMsgDone, dlg->m_strMsgUnverified, std::string("0%")})
        EXPECT_EQ(bar.count(text), 1u) << text;
    for (const std::string& step : {dlg->m_strFmtErase, dlg->m_strFmtWrite})
        EXPECT_TRUE(SawBarStartingWith(step.substr(0, step.find('%')))) << step;

    // The status line wraps within its frame; each text lies within its lines.
    const auto* line = qobject_cast<QLabel*>(dlg->GetDlgItem(IDC_TITLE_MESSAGE));
    ASSERT_NE(line, nullptr);
    const QRect frame = dlg->GetDlgItem(IDC_STATIC)->geometry();
    EXPECT_TRUE(frame.adjusted(1, 1, -1, -1).contains(line->geometry()));
    const QRect lines = line->contentsRect();
    const int flags = static_cast<int>(line->alignment()) | (line->wordWrap() ? Qt::TextWordWrap : 0);
    for (const auto& [text, when] : status) {
        const QRect needed = line->fontMetrics().boundingRect(lines, flags, ToQt(text));
        EXPECT_TRUE(lines.contains(needed)) << when << ": \"" << text << "\" needs " << needed.width() << " x "
                                            << needed.height() << " px, the status line has " << lines.width()
                                            << " x " << lines.height();
    }
    // The bar has one line, in the application's font.
    const QRect area = dlg->m_ctrlProgress.ClientRect();
    const QFontMetrics barFont(dlg->m_ctrlProgress.TextFont());
    for (const auto& [text, when] : bar) {
        const QRect needed = barFont.boundingRect(area, Qt::AlignCenter | Qt::TextSingleLine, ToQt(text));
        EXPECT_TRUE(area.contains(needed)) << when << ": \"" << text << "\" needs " << needed.width() << " x "
                                           << needed.height() << " px, the bar has " << area.width() << " x "
                                           << area.height();
    }
}

INSTANTIATE_TEST_SUITE_P(ShippedTexts, TextsFit, ::testing::Values("lang.ini", "lang.en.ini"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param) == "lang.ini" ? "Russian" : "English";
                         });

}  // namespace
