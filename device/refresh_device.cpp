// Discovery: which device the window works with, whether it speaks the
// protocol we need, its memory map and target name, and then its package.
#include <QPushButton>

#include <cstring>
#include <string>

#include "app/kvx_downloader_dlg.h"
#include "app/platform.h"
#include "dfulib/ascii_text.h"
#include "dfulib/usb_descriptors.h"
#include "device/interface_lister.h"

namespace {

// Every operation carries the device path in its DeviceLink field with a
// terminating NUL; a longer path could only be cut, and a cut path names
// another device or none.
constexpr std::size_t kMaxDevicePath = sizeof(dfulib::OperationContext::DeviceLink) - 1;

std::string Hex4Line(std::uint16_t value) { return ascii::Hex(value, 4) + "\n"; }

}  // namespace

void Ckvx_downloaderDlg::RefreshDevice() {
    // Nothing of the device found last time survives a discovery.
    m_strTargetName.clear();
    m_strDevicePath.clear();

    // The last interface whose detail can be read is the one we keep.
    if (auto present = lister_.ListPresent(dfulib::kDfuInterfaceGuid)) {
        for (const PresentInterface& itf : *present) {
            if (!itf.detailOk) continue;
            if (itf.path.size() > kMaxDevicePath) {
                platform_.DebugOutput("Device path longer than " + std::to_string(kMaxDevicePath) +
                                      " characters passed over: " + itf.path + "\n");
                continue;
            }
            m_strDevicePath = ascii::Upper(itf.path);
        }
    }

    // Until identification succeeds the window says no device is connected.
    UpdateData(TRUE);
    if (m_btnUpgrade) m_btnUpgrade->setEnabled(false);
    m_strTitleMessage = m_strMsgNoConnection;
    UpdateData(FALSE);

    // The map and the download flag belong to the device found last time.
    m_bCanDownload = FALSE;
    if (m_pMapping) {
        dfu_.DFUPRT_DestroyMapping(&m_pMapping);
        m_pMapping = nullptr;
        m_nMappings = 0;
    }

    if (m_strDevicePath.empty()) return;

    // A device that is there but may not be opened is named as such: the
    // person can mend a missing udev rule or close the other program, but
    // not if the window only says nothing is connected.
    dfulib::DeviceHandle hDevice = 0;
    if (dfu_.DFU_Open(m_strDevicePath.c_str(), &hDevice) != dfulib::kResultOk) {
        ShowOpenRefusal(dfu_.LastFailure());
        return;
    }

    if (dfu_.DFU_GetDeviceDescriptor(&hDevice, &m_DeviceDescriptor) != dfulib::kResultOk) {
        platform_.MessageBox(WithReason("Unable to get descriptors... Bad Firmware", LastFailureSentence()));
        dfu_.DFU_Close(&hDevice);
        return;
    }

    // Zeroed first: a read that fails must not leave the last device's
    // attributes and version behind.
    std::memset(&m_DfuDescriptor, 0, sizeof m_DfuDescriptor);
    std::uint32_t interfaceNumber = 0;
    std::uint32_t alternates = 0;
    if (dfu_.DFU_GetDFUDescriptor(&hDevice, &interfaceNumber, &alternates, &m_DfuDescriptor) !=
        dfulib::kResultOk) {
        platform_.MessageBox(WithReason("Unable to get DFU descriptor... Bad Firmware", LastFailureSentence()));
        dfu_.DFU_Close(&hDevice);
        return;
    }

    // The handle serves the two descriptors only; the passes open the device
    // themselves.
    dfu_.DFU_Close(&hDevice);
    m_bCanDownload = (m_DfuDescriptor.bmAttributes & dfulib::kAttrCanDnload) ? TRUE : FALSE;

    // Only the extended protocol's versions have the erase and address
    // commands; a version of 0 is a DFU 1.0 descriptor, not worth a box.
    const std::uint16_t version = m_DfuDescriptor.bcdDFUVersion;
    if (!dfulib::SpeaksExtendedDfu(version)) {
        if (version != 0) platform_.MessageBox("Bad DFU protocol version. Should be 1.1A");
        return;
    }

    // The path must end with the DFU interface class.
    const std::string classText = dfulib::GuidText(dfulib::kDfuInterfaceGuid);
    const std::string_view path = m_strDevicePath;
    const std::string_view tail =
        path.size() > classText.size() ? path.substr(path.size() - classText.size()) : path;
    if (!ascii::EqualNoCase(tail, classText)) return;

    platform_.DebugOutput("VID:");
    platform_.DebugOutput(Hex4Line(m_DeviceDescriptor.idVendor));
    platform_.DebugOutput("PID:");
    platform_.DebugOutput(Hex4Line(m_DeviceDescriptor.idProduct));
    platform_.DebugOutput("BCD:");
    platform_.DebugOutput(Hex4Line(m_DeviceDescriptor.bcdDevice));
    platform_.DebugOutput("\n");

    if (dfu_.DFUPRT_CreateMappingFromDevice(m_strDevicePath.c_str(), &m_pMapping, &m_nMappings) !=
        dfulib::kResultOk) {
        platform_.MessageBox(
            WithReason("Unable to find or decode device mapping... Bad Firmware", LastFailureSentence()));
        return;
    }
    if (m_nMappings == 0) return;

    // The first memory's name picks the package; a name padded to a fixed
    // width must still match.
    const char* name = m_pMapping[0].Name;
    m_strTargetName = std::string(ascii::Trim(std::string_view(name, strnlen(name, sizeof m_pMapping[0].Name))));

    UpdateData(TRUE);
    m_strTitleMessage = m_strMsgConnected;
    UpdateData(FALSE);

    LoadPackageFiles();
}

void Ckvx_downloaderDlg::ShowOpenRefusal(const dfulib::Failure& failure) {
    const std::string* text = nullptr;
    switch (failure.kind) {
        case dfulib::FailureKind::NoPermission: text = &m_strMsgNoPermission; break;
        case dfulib::FailureKind::Busy: text = &m_strMsgBusy; break;
        case dfulib::FailureKind::Gone: text = &m_strMsgGone; break;
        default: break;
    }
    // Any other refusal leaves the no-connection text; its sentence went to
    // the diagnostics.
    if (text == nullptr) return;
    UpdateData(TRUE);
    m_strTitleMessage = *text;
    UpdateData(FALSE);
}
