#include "cli/device_listing.h"

#include <ostream>

#include "dfulib/ascii_text.h"
#include "dfulib/reason_format.h"
#include "dfulib/usb_backend.h"

namespace kvxflash {
namespace {

constexpr const char* kIndent = "  ";
constexpr int kLabelWidth = 11;

std::string Field(const char* label, const std::string& value) {
    return dfulib::Printf("%s%-*s%s\n", kIndent, kLabelWidth, label, value.c_str());
}

std::string FlagText(std::uint8_t flags) {
    std::string text = "---";
    if (flags & dfulib::kSectorReadable) text[0] = 'r';
    if (flags & dfulib::kSectorErasable) text[1] = 'e';
    if (flags & dfulib::kSectorWritable) text[2] = 'w';
    return text;
}

std::string Hex4(std::uint16_t value) { return ascii::Hex(value, 4, ascii::Digits::Lower); }

std::string JoinNonEmpty(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

std::string DfuText(const dfulib::DeviceInfo& info) {
    const dfulib::DfuFunctionalDescriptor& f = info.dfu.functional;
    std::vector<std::string> can;
    if (f.bmAttributes & dfulib::kAttrCanDnload) can.emplace_back("download");
    if (f.bmAttributes & dfulib::kAttrCanUpload) can.emplace_back("upload");
    if (f.bmAttributes & dfulib::kAttrManifestationTolerant) can.emplace_back("manifestation tolerant");
    if (f.bmAttributes & dfulib::kAttrWillDetach) can.emplace_back("detach");
    return dfulib::Printf("version 0x%04x, interface %u, transfer size %u%s%s", f.bcdDFUVersion,
                          unsigned{info.dfu.number}, unsigned{f.wTransferSize}, can.empty() ? "" : ", can ",
                          JoinNonEmpty(can).c_str());
}

}  // namespace

std::string SizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    if (bytes != 0 && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
    if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::vector<std::string> LayoutLines(const std::vector<dfulib::MemorySector>& sectors) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < sectors.size()) {
        const dfulib::MemorySector& first = sectors[i];
        std::size_t n = 1;
        std::uint64_t next = std::uint64_t{first.StartAddress} + first.Size;
        while (i + n < sectors.size() && sectors[i + n].StartAddress == next && sectors[i + n].Size == first.Size &&
               sectors[i + n].TypeFlags == first.TypeFlags) {
            next += first.Size;
            ++n;
        }
        lines.push_back(dfulib::Printf("0x%08x  %zu x %s  %s", first.StartAddress, n, SizeText(first.Size).c_str(),
                                       FlagText(first.TypeFlags).c_str()));
        i += n;
    }
    return lines;
}

std::string FailureHint(dfulib::FailureKind kind) {
    switch (kind) {
    case dfulib::FailureKind::NoPermission:
        return "this user may not open the device: install the udev rule (see kvx-flash(1)), then plug it in again";
    case dfulib::FailureKind::Busy:
        return "another program holds the device";
    case dfulib::FailureKind::Gone:
        return "the device went away";
    default:
        return {};
    }
}

std::string DeviceBlock(const std::string& path, const dfulib::DeviceInfo* info, const dfulib::Failure& failure) {
    std::string block = path + "\n";
    const auto parts = dfulib::SplitInterfacePath(path);
    if (parts) block += Field("location", parts->location);
    if (!info) {
        if (parts) block += Field("id", Hex4(parts->vid) + ":" + Hex4(parts->pid));
        block += Field("error", failure.sentence);
        if (std::string hint = FailureHint(failure.kind); !hint.empty()) block += Field("", hint);
        return block;
    }
    block += Field("id", dfulib::Printf("%s:%s, bcdDevice 0x%04x", Hex4(info->device.idVendor).c_str(),
                                        Hex4(info->device.idProduct).c_str(), info->device.bcdDevice));
    if (std::string product = JoinNonEmpty({info->manufacturer, info->product}); !product.empty())
        block += Field("product", product);
    block += Field("serial", info->serial.empty() ? "(none)" : info->serial);
    block += Field("DFU", DfuText(*info));
    for (const dfulib::AlternateInfo& alt : info->alternates) {
        const std::string label = "alt " + std::to_string(alt.alternate);
        if (!alt.layout) {
            block += Field(label.c_str(), "memory unknown: " + alt.layoutProblem);
            continue;
        }
        block += Field(label.c_str(), std::string(ascii::Trim(alt.layout->name)));
        for (const std::string& line : LayoutLines(alt.layout->sectors)) block += Field("", line);
    }
    return block;
}

int RunList(dfulib::UsbBackend& backend, std::ostream& out) {
    bool any = false;
    for (const dfulib::PresentInterface& itf : backend.ListInterfaces()) {
        if (itf.kind != dfulib::InterfaceKind::Dfu) continue;
        dfulib::DeviceInfo info;
        dfulib::Failure failure;
        const bool read = dfulib::ReadDeviceInfo(backend, itf.path, &info, &failure);
        out << (any ? "\n" : "") << DeviceBlock(itf.path, read ? &info : nullptr, failure);
        any = true;
    }
    if (!any) out << "No DFU-mode device is attached.\n";
    out << std::flush;
    return 0;
}

}  // namespace kvxflash
