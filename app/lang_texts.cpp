// The texts of the window from lang.ini beside the executable (or the file
// --lang names), with built-in Russian defaults, and the compact layout that
// lang.ini may ask for.
#include "app/lang_texts.h"

#include <QWidget>

#include <algorithm>
#include <string>

#include "app/dialog_template.h"
#include "app/ini_reader.h"
#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"

namespace {

// The defaults are UTF-8, so they read as Cyrillic on any system; this fails
// to compile should the compiler ever be told another execution charset.
static_assert(sizeof("Готово") == 13, "texts must be compiled as UTF-8");

constexpr char kLangIniName[] = "lang.ini";
constexpr char kCompactOff[] = "YES";
constexpr char kTitleName[] = "TalvenorPro GPS";
constexpr char kCaption[] = "TalvenorPro Corvel S";
constexpr std::uint32_t kDefaultFilePauseMs = 1000;
constexpr char kDefaultFilePause[] = "1000";

// How far the compact layout pulls the progress bar and the buttons up, and
// how much shorter it makes the window, in pixels.
constexpr int kCompactRaisePx = 80;
constexpr int kCompactShrinkPx = 90;

struct ControlText {
    const char* key;
    const char* defaultText;
    int controlId;
};

// In the order they are read.
constexpr ControlText kControlTexts[] = {
    {"1001", "Выход", IDC_QUIT},
    {"1002", "Обновление", IDC_UPGRADE},
    {"1004", "Информация об обновлении", IDC_GROUP_UPGRADE_INFO},
    {"1005", "Продолжительность", IDC_GROUP_DURATION},
    {"1006", "Переданный размер данных", IDC_GROUP_TRANSFERRED},
};

struct MessageText {
    const char* key;
    const char* defaultText;
    std::string Ckvx_downloaderDlg::*member;
};

constexpr MessageText kMessageTexts[] = {
    {"1021", "Нет соединения по USB, проверьте USB-соединение !",
     &Ckvx_downloaderDlg::m_strMsgNoConnection},
    {"1024", "Talvenor GPS подключен.", &Ckvx_downloaderDlg::m_strMsgConnected},
    {"1025", "Talvenor GPS разъединен.", &Ckvx_downloaderDlg::m_strMsgDisconnected},
    {"1030", "Готово", &Ckvx_downloaderDlg::m_strMsgDone},
    {"1033", "Неверный файл прошивки", &Ckvx_downloaderDlg::m_strMsgBadFirmware},
    {"1034", "Write %i%% (%i/%i)", &Ckvx_downloaderDlg::m_strFmtWrite},
    {"1035", "Erase %i%% (%i/%i)", &Ckvx_downloaderDlg::m_strFmtErase},
    {"1050", "Причина:", &Ckvx_downloaderDlg::m_strMsgReason},
    {"1051", "Нет прав на устройство USB: установите правило udev 70-kvx-downloader.rules",
     &Ckvx_downloaderDlg::m_strMsgNoPermission},
    {"1052", "Устройство USB занято другой программой.", &Ckvx_downloaderDlg::m_strMsgBusy},
    {"1053", "Устройство USB отключилось, подключите его снова.", &Ckvx_downloaderDlg::m_strMsgGone},
    {"1054", "Нет файлов пакета:", &Ckvx_downloaderDlg::m_strMsgMissingFiles},
    {"1055", "Нет пакета для устройства", &Ckvx_downloaderDlg::m_strMsgNoPackage},
    {"1056", "В устройстве нет памяти %i для этого файла пакета", &Ckvx_downloaderDlg::m_strMsgNoMemory},
    {"1057", "Идёт обновление. Прервать его? Устройство может остаться без рабочей прошивки.",
     &Ckvx_downloaderDlg::m_strMsgConfirmStop},
    {"1058", "Прервать", &Ckvx_downloaderDlg::m_strMsgYes},
    {"1059", "Продолжить", &Ckvx_downloaderDlg::m_strMsgNo},
    {"1060", "Обновление прерывается…", &Ckvx_downloaderDlg::m_strMsgStopping},
    {"1090", "Прошивка записана, но не проверена чтением", &Ckvx_downloaderDlg::m_strMsgUnverified},
    {"1091", "Пауза: следующий файл через %i с", &Ckvx_downloaderDlg::m_strMsgPauseLeft},
    {"1092", "устройство не поддерживает чтение памяти", &Ckvx_downloaderDlg::m_strMsgNoUpload},
    {"1093", "устройство отказало в чтении памяти", &Ckvx_downloaderDlg::m_strMsgReadRefused},
    {"1094", "устройство вернуло неполные данные", &Ckvx_downloaderDlg::m_strMsgShortRead},
    {"1095", "часть памяти недоступна для чтения", &Ckvx_downloaderDlg::m_strMsgUnreadable},
};

// Reasons of failures the library words by kind; NoPermission, Busy and
// Gone share the texts of a refused open (1051 to 1053).
struct FailureText {
    const char* key;
    const char* defaultText;
    dfulib::FailureKind kind;
};

constexpr FailureText kFailureTexts[] = {
    {"1061", "Проверка не прошла: по адресу {address} записано {expected}, прочитано {read}.",
     dfulib::FailureKind::Mismatch},
    {"1062",
     "Устройство защищено от чтения. Снятие защиты стирает всё устройство; его делает только "
     "kvx-flash unprotect по запросу.",
     dfulib::FailureKind::Locked},
    {"1063", "Устройство отказало: статус {status}, состояние {state}.", dfulib::FailureKind::Refused},
    {"1064", "Устройство слишком долго занято и не отвечает.", dfulib::FailureKind::RetryLimit},
    {"1065", "Устройство не умеет того, что нужно для обновления.", dfulib::FailureKind::Unsupported},
    {"1066", "Файл {file} не читается или повреждён.", dfulib::FailureKind::FileFault},
    {"1067", "Образы пакета задают разные байты по адресу {address} ({file}).", dfulib::FailureKind::Overlap},
};

// The caption's mark while the simulated device stands in for USB.
constexpr char kDemoMark[] = " (demo)";

}  // namespace

std::vector<LangEntry> LangTextEntries() {
    std::vector<LangEntry> entries = {{"title", "100", kTitleName}, {"title", "101", kCaption},
                                      {"title", "200", kCompactOff}};
    for (const ControlText& c : kControlTexts) entries.push_back({"control", c.key, c.defaultText});
    entries.push_back({"control", "9000", kDefaultFilePause});
    for (const MessageText& m : kMessageTexts) entries.push_back({"message", m.key, m.defaultText});
    for (const FailureText& f : kFailureTexts) entries.push_back({"message", f.key, f.defaultText});
    return entries;
}

void Ckvx_downloaderDlg::LoadLanguageTexts() {
    const bool named = !files_.langFile.empty();
    const std::string path = named ? files_.langFile : platform_.ModuleFolder() + "/" + kLangIniName;
    if (!platform_.FileExists(path)) {
        // The box has no room for where it looked; whoever starts the
        // program from a terminal or a service log learns it here.
        platform_.DebugOutput("lang.ini not found: " + path + "\n");
        platform_.MessageBox(named ? path + " not exist!" : "lang.ini not exist!");
        // Whoever started the program learns that it did not run.
        platform_.ExitProcess(1);
    }
    // One read of the file; every entry is then looked up in memory.
    const IniFile ini = IniFile::Load(path);

    UpdateData(TRUE);

    m_strTitleName = ini.ReadString("title", "100", kTitleName);
    // Whatever the caption says, a run on the simulated device must not pass
    // for one on hardware.
    SetWindowText(ini.ReadString("title", "101", kCaption) + (simulatedDevice_ ? kDemoMark : ""));
    // Only the exact bytes "YES" keep the full layout; an empty value does not.
    if (ini.ReadString("title", "200", kCompactOff) != kCompactOff) ApplyCompactLayout();

    for (const ControlText& c : kControlTexts)
        SetDlgItemText(c.controlId, ini.ReadString("control", c.key, c.defaultText));

    // A large value is a long pause, never a wrapped short one.
    m_nFilePauseMs = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(ini.ReadInt64("control", "9000", kDefaultFilePauseMs), kMaxFilePauseMs));

    for (const MessageText& m : kMessageTexts)
        this->*m.member = ini.ReadString("message", m.key, m.defaultText);
    m_failureTexts = {};
    for (const FailureText& f : kFailureTexts) m_failureTexts[f.kind] = ini.ReadString("message", f.key, f.defaultText);
    m_failureTexts[dfulib::FailureKind::NoPermission] = m_strMsgNoPermission;
    m_failureTexts[dfulib::FailureKind::Busy] = m_strMsgBusy;
    m_failureTexts[dfulib::FailureKind::Gone] = m_strMsgGone;

    UpdateData(FALSE);
}

void Ckvx_downloaderDlg::ApplyCompactLayout() {
    for (const int id : {IDC_GROUP_UPGRADE_INFO, IDC_GROUP_DURATION, IDC_GROUP_TRANSFERRED,
                         IDC_ELAPSED, IDC_TRANSFERRED}) {
        if (QWidget* w = GetDlgItem(id)) w->hide();
    }
    // Geometry is in the dialog's client coordinates already; the size stays.
    for (const int id : {IDC_PROGRESS, IDC_UPGRADE, IDC_QUIT}) {
        if (QWidget* w = GetDlgItem(id)) w->move(w->x(), w->y() - kCompactRaisePx);
    }
    // The window keeps its place: a resize does not move it, and moving it
    // here would stop the centring on first show.
    setFixedSize(width(), height() - kCompactShrinkPx);
}
