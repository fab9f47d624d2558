#include "cli/device_listing.h"

#include <nlohmann/json.hpp>

#include <ostream>

#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_kind.h"
#include "cli/device_report.h"
#include "cli/platform/access_hint.h"
#include "dfulib/ascii_text.h"
#include "dfulib/reason_format.h"
#include "dfulib/shown_text.h"
#include "dfulib/usb_backend.h"

namespace kvxflash {
namespace {

constexpr const char* kIndent = "  ";
constexpr int kLabelWidth = 11;

// Every value may hold a device's string: shown, never raw.
std::string Field(const char* label, const std::string& value) {
    // The padding applies to an empty label too, so hints and layout lines start in the same
    // column as the value above them. With the indent of 2 and the label width of 11, values begin
    // after 13 characters.
    return dfulib::Printf("%s%-*s%s\n", kIndent, kLabelWidth, label, dfulib::ShownText(value).c_str());
}

std::string FlagText(std::uint8_t flags) {
    // Each flag has a fixed place, so a sector that is readable and writable but not erasable
    // gives "r-w".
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
        // The separator waits until something is in the text, so an empty manufacturer followed by
        // a product gives the product alone, with no leading comma.
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

// "DFU mode, extended protocol", "run-time: DETACH switches it into DFU mode".
std::string ModeText(const dfulib::DeviceInfo& info) {
    switch (KindOf(info)) {
    case DeviceKind::Extended: return "DFU mode, extended protocol (memories by address)";
    case DeviceKind::Plain: return "DFU mode, plain DFU (partitions)";
    case DeviceKind::Runtime: return "run-time: running its application; DETACH switches it into DFU mode";
    }
    return {};
}

// The words of `list --json` for the same.
const char* ModeWord(const dfulib::DeviceInfo& info) { return KindOf(info) == DeviceKind::Runtime ? "runtime" : "dfu"; }
const char* KindWord(const dfulib::DeviceInfo& info) {
    switch (KindOf(info)) {
    case DeviceKind::Extended: return "extended";
    case DeviceKind::Plain: return "plain";
    case DeviceKind::Runtime: return "runtime";
    }
    return "plain";
}

std::string DfuText(const dfulib::DeviceInfo& info) {
    const dfulib::DfuFunctionalDescriptor& f = info.dfu.functional;
    std::vector<std::string> can;
    if (f.bmAttributes & dfulib::kAttrCanDnload) can.emplace_back("download");
    if (f.bmAttributes & dfulib::kAttrCanUpload) can.emplace_back("upload");
    if (f.bmAttributes & dfulib::kAttrManifestationTolerant) can.emplace_back("manifestation tolerant");
    if (f.bmAttributes & dfulib::kAttrWillDetach) can.emplace_back("detach");
    // A device that offers more than the USB stack carries is written in
    // smaller blocks; say so where its transfer size is shown.
    const std::string limited =
        info.usableTransferSize < f.wTransferSize
            ? dfulib::Printf(" (limited to %u here)", unsigned{info.usableTransferSize})
            : std::string();
    // DFU 1.0 devices send 7 bytes, or nothing: what is assumed is said.
    const char* version = f.bLength == 0 ? " (DFU 1.0: no functional descriptor, these assumed)"
                          : f.bLength < 9 ? " (DFU 1.0)"
                                          : "";
    return dfulib::Printf("version 0x%04x%s, interface %u, transfer size %u%s, detach time-out %u ms%s%s",
                          f.bcdDFUVersion, version, unsigned{info.dfu.number}, unsigned{f.wTransferSize},
                          limited.c_str(), unsigned{f.wDetachTimeOut}, can.empty() ? "" : ", can ",
                          JoinNonEmpty(can).c_str());
}

// "16 KiB", "1 MiB", "1536 bytes".
std::string SizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    // Zero divides evenly by everything, so without the first test it would come out as "0 MiB";
    // it falls through to "0 bytes". The larger unit is used only when it is exact: 1572864 bytes
    // are not whole MiB and give "1536 KiB".
    if (bytes != 0 && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
    if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Sectors that follow one another with the same size and flags.
struct SectorRun {
    std::uint32_t start = 0;
    std::size_t count = 0;
    std::uint32_t size = 0;
    std::uint8_t flags = 0;
};

// Takes the sectors in the order given and extends a run while the next one starts where the last
// ended, with equal size and flags. Four 16 KiB sectors from 0x08000000 bring `next` to
// 0x08010000; a 64 KiB sector there fits by address but not by size, so the run closes with a
// count of 4 and a new one starts.
std::vector<SectorRun> SectorRuns(const std::vector<dfulib::MemorySector>& sectors) {
    std::vector<SectorRun> runs;
    std::size_t i = 0;
    while (i < sectors.size()) {
        const dfulib::MemorySector& first = sectors[i];
        std::size_t n = 1;
        // The sum is kept in 64 bits so that a sector ending at the top of the address space does
        // not wrap: 0xFFFFC000 + 0x4000 stays 0x100000000 and cannot match a sector that starts at
        // 0.
        std::uint64_t next = std::uint64_t{first.StartAddress} + first.Size;
        while (i + n < sectors.size() && sectors[i + n].StartAddress == next && sectors[i + n].Size == first.Size &&
               sectors[i + n].TypeFlags == first.TypeFlags) {
            next += first.Size;
            ++n;
        }
        runs.push_back({first.StartAddress, n, first.Size, first.TypeFlags});
        // `n` is at least 1, so the outer loop always moves on, even when a sector stands alone.
        i += n;
    }
    return runs;
}

// One line per run of sectors, as the header shows, without the indentation.
std::vector<std::string> LayoutLines(const std::vector<dfulib::MemorySector>& sectors) {
    std::vector<std::string> lines;
    for (const SectorRun& run : SectorRuns(sectors))
        lines.push_back(dfulib::Printf("0x%08x  %zu x %s  %s", run.start, run.count, SizeText(run.size).c_str(),
                                       FlagText(run.flags).c_str()));
    return lines;
}

// The block of one interface: `info` when it was read, else `failure`.
std::string DeviceBlock(const std::string& path, const dfulib::DeviceInfo* info, const dfulib::Failure& failure,
                        bool showPath) {
    const auto parts = dfulib::SplitInterfacePath(path);
    const std::string serial = info && !info->serial.empty() ? info->serial : "-";
    std::string block = dfulib::ShownText(parts ? parts->location + " " + serial : path) + "\n";
    if (showPath && parts) block += Field("path", path);
    if (!info) {
        if (parts) block += Field("id", IdsText(parts->vid, parts->pid));
        block += Field("error", showPath ? failure.sentence : NameDevice(failure.sentence, path));
        if (std::string hint = FailureHint(failure.kind); !hint.empty()) block += Field("", hint);
        return block;
    }
    block += Field("id", IdsText(info->device.idVendor, info->device.idProduct) +
                             dfulib::Printf(", bcdDevice 0x%04x", info->device.bcdDevice));
    if (std::string product = JoinNonEmpty({info->manufacturer, info->product}); !product.empty())
        block += Field("product", product);
    block += Field("mode", ModeText(*info));
    block += Field("DFU", DfuText(*info));
    const DeviceKind kind = KindOf(*info);
    for (const dfulib::AlternateInfo& alt : info->alternates) {
        const std::string label = "alt " + std::to_string(alt.alternate);
        // A plain device's alternate setting is a partition, named by its
        // interface string; a run-time interface's names it alone.
        if (kind != DeviceKind::Extended) {
            block += Field(label.c_str(), (kind == DeviceKind::Plain ? "partition " : "") +
                                              (alt.layoutText.empty() ? std::string("(no name)") : alt.layoutText));
            continue;
        }
        if (!alt.layout) {
            block += Field(label.c_str(), "memory unknown: " + alt.layoutProblem);
            continue;
        }
        block += Field(label.c_str(), std::string(ascii::Trim(alt.layout->name)));
        for (const std::string& line : LayoutLines(alt.layout->sectors)) block += Field("", line);
    }
    return block;
}

using json = nlohmann::ordered_json;

json DeviceJson(const std::string& path, const dfulib::DeviceInfo* info, const dfulib::Failure& failure) {
    const auto parts = dfulib::SplitInterfacePath(path);
    json d{{"path", path}, {"location", parts ? parts->location : std::string()}};
    if (!info) {
        d["vid"] = parts ? json(Hex4(parts->vid)) : json(nullptr);
        d["pid"] = parts ? json(Hex4(parts->pid)) : json(nullptr);
        d["error"] = failure.sentence;
        return d;
    }
    const dfulib::DfuFunctionalDescriptor& f = info->dfu.functional;
    d["vid"] = Hex4(info->device.idVendor);
    d["pid"] = Hex4(info->device.idProduct);
    d["bcd_device"] = Hex4(info->device.bcdDevice);
    d["manufacturer"] = info->manufacturer;
    d["product"] = info->product;
    d["serial"] = info->serial;
    d["mode"] = ModeWord(*info);
    d["kind"] = KindWord(*info);
    d["dfu_version"] = Hex4(f.bcdDFUVersion);
    d["functional_length"] = f.bLength;
    d["interface"] = info->dfu.number;
    d["transfer_size"] = +f.wTransferSize;  // by value: the record is packed
    d["detach_timeout"] = +f.wDetachTimeOut;
    d["can_download"] = (f.bmAttributes & dfulib::kAttrCanDnload) != 0;
    d["can_upload"] = (f.bmAttributes & dfulib::kAttrCanUpload) != 0;
    d["manifestation_tolerant"] = (f.bmAttributes & dfulib::kAttrManifestationTolerant) != 0;
    d["will_detach"] = (f.bmAttributes & dfulib::kAttrWillDetach) != 0;
    d["error"] = nullptr;
    json alternates = json::array();
    const DeviceKind kind = KindOf(*info);
    for (const dfulib::AlternateInfo& alt : info->alternates) {
        json a{{"alternate", alt.alternate}};
        if (kind != DeviceKind::Extended) {
            a["name"] = alt.layoutText;
            a["partition"] = kind == DeviceKind::Plain;
            a["error"] = alt.layoutText.empty() ? json(alt.layoutProblem) : json(nullptr);
            alternates.push_back(a);
            continue;
        }
        if (!alt.layout) {
            a["name"] = nullptr;
            a["error"] = alt.layoutProblem;
            alternates.push_back(a);
            continue;
        }
        a["name"] = std::string(ascii::Trim(alt.layout->name));
        a["error"] = nullptr;
        json sectors = json::array();
        for (const SectorRun& run : SectorRuns(alt.layout->sectors))
            sectors.push_back(json{{"start", dfulib::Printf("0x%08x", run.start)},
                                   {"count", run.count},
                                   {"size", run.size},
                                   {"flags", FlagText(run.flags)}});
        a["sectors"] = sectors;
        alternates.push_back(a);
    }
    d["alternates"] = alternates;
    return d;
}

}  // namespace

std::string FailureHint(dfulib::FailureKind kind) {
    switch (kind) {
    case dfulib::FailureKind::NoPermission:
        return NoPermissionHint();
    case dfulib::FailureKind::NoDriver:
        return NoDriverHint();
    case dfulib::FailureKind::Busy:
        return "another program holds the device";
    case dfulib::FailureKind::Gone:
        return "the device went away";
    // Other kinds have no advice to offer; callers take the empty string as "no hint".
    default:
        return {};
    }
}

int RunList(dfulib::UsbBackend& backend, std::ostream& out, const Options& options) {
    std::string text;
    json list = json::array();
    bool any = false;
    for (const std::string& path : DfuPaths(backend)) {
        const Candidate c = ReadCandidate(backend, path);
        if (!Wanted(options, c)) continue;
        const dfulib::DeviceInfo* info = c.info ? &*c.info : nullptr;
        if (options.listJson)
            list.push_back(DeviceJson(path, info, c.failure));
        else
            text += (any ? "\n" : "") + DeviceBlock(path, info, c.failure, options.verbose);
        any = true;
    }
    if (options.listJson)
        text = list.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    else if (!any)
        text = options.match.empty() ? "No DFU device is attached.\n"
                                     : "No DFU device with the --match ids is attached.\n";
    WriteText(out, text);
    return 0;
}

}  // namespace kvxflash
