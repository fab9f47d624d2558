// The package: up to three container files, chosen by the device's target
// name, one image of each held in an image slot. They lie beside the
// executable, in the folder --package names, or, for the installed program
// whose folder holds none, in the person's data folder.
#include <QPushButton>

#include <algorithm>
#include <string>
#include <vector>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "dfulib/shown_text.h"
#include "package/package_rule.h"

void Ckvx_downloaderDlg::LoadPackageFiles() {
    ReleaseImageSlots();

    const auto names = package::PackageFileNames(m_strTargetName);
    if (!names) {
        // The device is there, and the grey button needs its reason; saying
        // so implies it is connected, and the one line has no room for both.
        // The name is the device's own: shown, never raw.
        UpdateData(TRUE);
        m_strTitleMessage = m_strMsgNoPackage + " \"" + dfulib::ShownText(m_strTargetName) + '"';
        UpdateData(FALSE);
        return;
    }

    // The first folder that holds any of the files is the package's; with
    // none, the missing-file text names every folder looked in.
    const std::vector<std::string> folders = PackageFolders();
    const auto holdsOne = [&names](const std::string& candidate) {
        return std::any_of(names->begin(), names->end(), [&candidate](const std::string& name) {
            return package::PackageFilePresent(candidate + '/' + name);
        });
    };
    const auto chosen = std::find_if(folders.begin(), folders.end(), holdsOne);
    const std::string folder = chosen != folders.end() ? *chosen : folders.front();
    std::string searched;
    if (chosen != folders.end())
        searched = folder;
    else
        for (const std::string& f : folders) searched += (searched.empty() ? "" : "; ") + f;

    // One file into one slot. Whatever bears the name goes to the open, so a
    // directory, a FIFO or a link to a device called firm.dfu is refused
    // there rather than skipped; a refused open ends the program, since the
    // package beside it is not what this device needs. Returns false when
    // nothing bears the name.
    const auto loadFile = [this](const std::string& path, std::size_t slot) {
        if (!package::PackageFilePresent(path)) return false;
        dfulib::FileHandle hFile = 0;
        std::uint8_t imageCount = 0;
        if (dfu_.DFUFILES_OpenExistingDFUFile(path.c_str(), &hFile, nullptr, nullptr, nullptr,
                                              &imageCount) != dfulib::kResultOk) {
            platform_.MessageBox(WithReason(m_strMsgBadFirmware, LastFailureSentence()));
            platform_.ExitProcess(1);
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
        return true;
    };

    const std::string mainPath = folder + '/' + (*names)[0];
    platform_.DebugOutput("DFU:");
    platform_.DebugOutput(mainPath);
    platform_.DebugOutput("\n");
    std::vector<std::string> missing;
    for (std::size_t slot = 0; slot < package::kSlots; ++slot) {
        if (!loadFile(folder + '/' + (*names)[slot], slot)) missing.push_back((*names)[slot]);
    }

    // Without its firmware file a package is data only, which is legitimate
    // but never silent: the status line names what is missing and where it
    // was looked for, in place of the connected text (the search implies
    // the device is there). Missing data files beside the firmware are not
    // named: a firmware-only package is the common case.
    if (!missing.empty() && missing.front() == (*names)[0]) {
        std::string list;
        for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
        UpdateData(TRUE);
        m_strTitleMessage = m_strMsgMissingFiles + ' ' + list + " (" + searched + ")";
        UpdateData(FALSE);
    }

    if (m_bCanDownload && m_bPackageLoaded && m_btnUpgrade) m_btnUpgrade->setEnabled(true);
}

std::vector<std::string> Ckvx_downloaderDlg::PackageFolders() const {
    if (!files_.packageFolder.empty()) return {files_.packageFolder};
    std::vector<std::string> folders = {platform_.ModuleFolder()};
    if (!files_.userPackageFolder.empty()) folders.push_back(files_.userPackageFolder);
    return folders;
}

void Ckvx_downloaderDlg::ReleaseImageSlots() {
    m_bPackageLoaded = FALSE;
    // The run's copies are the run's own and are gone once it has ended;
    // the slots are the package's.
    for (dfulib::ImageHandle& slot : m_hImageSlot) {
        if (slot != 0) dfu_.DFUFILES_DestroyImage(&slot);
        slot = 0;
    }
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
