// The package: up to three container files beside the executable, chosen by
// the device's target name, one image of each held in an image slot.
#include <QPushButton>

#include <string>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "package/image_release.h"
#include "package/package_rule.h"

namespace {

constexpr char kPathSeparator = '/';

// The executable's folder: its path up to, not including, the last separator.
std::string FolderOf(const std::string& exePath) {
    const std::size_t cut = exePath.rfind(kPathSeparator);
    return cut == std::string::npos ? std::string() : exePath.substr(0, cut);
}

}  // namespace

void Ckvx_downloaderDlg::LoadPackageFiles() {
    ReleaseImageSlots();

    const auto names = package::PackageFileNames(m_strTargetName);
    if (!names) return;

    const std::string folder = FolderOf(platform_.ModuleFileName());

    // One file into one slot. A file that is there but cannot be opened ends
    // the program: the package beside it is not what this device needs.
    const auto loadFile = [this](const std::string& path, std::size_t slot) {
        if (!platform_.FileExists(path)) return;
        dfulib::FileHandle hFile = 0;
        std::uint8_t imageCount = 0;
        if (dfu_.DFUFILES_OpenExistingDFUFile(path.c_str(), &hFile, nullptr, nullptr, nullptr,
                                              &imageCount) != dfulib::kResultOk) {
            platform_.MessageBox(m_strMsgBadFirmware);
            platform_.ExitProcess(0);
        }
        m_bPackageLoaded = TRUE;
        dfulib::ImageHandle hImage = 0;
        if (dfu_.DFUFILES_ReadImageFromDFUFile(hFile, 0, &hImage) == dfulib::kResultOk) {
            std::uint8_t alternate = 0;
            if (dfu_.DFUFILES_GetImageAlternate(hImage, &alternate) == dfulib::kResultOk) {
                m_hImageSlot[slot] = hImage;
            } else {
                dfu_.DFUFILES_DestroyImage(&hImage);
                hImage = 0;
            }
        }
        dfu_.DFUFILES_CloseDFUFile(hFile);
        hFile = 0;
    };

    const std::string mainPath = folder + kPathSeparator + (*names)[0];
    platform_.DebugOutput("DFU:");
    platform_.DebugOutput(mainPath);
    platform_.DebugOutput("\n");
    for (std::size_t slot = 0; slot < package::kSlots; ++slot) loadFile(folder + kPathSeparator + (*names)[slot], slot);

    if (m_bCanDownload && m_bPackageLoaded && m_btnUpgrade) m_btnUpgrade->setEnabled(true);
}

void Ckvx_downloaderDlg::ReleaseImageSlots() {
    m_bPackageLoaded = FALSE;
    package::ReleaseImage(dfu_, m_hWriteImage);
    for (dfulib::ImageHandle& slot : m_hImageSlot) package::ReleaseImage(dfu_, slot);
    if (m_btnUpgrade) m_btnUpgrade->setEnabled(false);

    m_ctrlProgress.SetPosition(0);
    m_ctrlProgress.SetWindowText("");
    m_ctrlProgress.SetShowText(true);
    m_ctrlProgress.SetBarColor(RGB(0, 128, 0));
    m_ctrlProgress.SetBackgroundColor(RGB(255, 255, 250));
    m_ctrlProgress.SetBarTextColor(RGB(255, 255, 250));
    m_ctrlProgress.SetBackgroundTextColor(RGB(0, 128, 0));

    UpdateData(TRUE);
    m_strElapsed = "00:00:00";
    m_strTransferred = "0 KB(0 Bytes) of 0 KB(0 Bytes)";
    UpdateData(FALSE);
}
