#include "dfulib/device_path.h"

#include <charconv>
#include <cstdio>

#include "dfulib/ascii_text.h"
#include "dfulib/usb_backend.h"

namespace dfulib {
namespace {

bool ParseHex16(std::string_view text, std::uint16_t* out) {
    if (text.size() != 4) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
    // from_chars stops quietly at the first byte that is no digit, so "12g4" is caught only by the
    // end-pointer test.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

const Guid& ClassGuidOf(InterfaceKind kind) {
    switch (kind) {
    case InterfaceKind::Hid: return kHidInterfaceGuid;
    case InterfaceKind::DfuRuntime: return kDfuRuntimeInterfaceGuid;
    case InterfaceKind::Dfu: break;
    }
    return kDfuInterfaceGuid;
}

std::optional<InterfaceKind> KindOfPath(std::string_view path) {
    for (const InterfaceKind kind : {InterfaceKind::Dfu, InterfaceKind::Hid, InterfaceKind::DfuRuntime}) {
        const std::string guid = GuidText(ClassGuidOf(kind));
        if (path.size() >= guid.size() && SameInterfacePath(path.substr(path.size() - guid.size()), guid)) return kind;
    }
    return std::nullopt;
}

std::string MakeInterfacePath(std::uint16_t vid, std::uint16_t pid, std::uint8_t bus,
                              std::span<const std::uint8_t> ports, const Guid& interfaceClass) {
    char head[32];
    std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%04x&pid_%04x#", vid, pid);
    std::string path = head;
    path += std::to_string(bus);
    // The first port follows a dash and later ones a dot: bus 1 with ports 4 and 2 gives "1-4.2".
    char sep = '-';
    for (std::uint8_t port : ports) {
        path += sep;
        path += std::to_string(port);
        sep = '.';
    }
    path += '#';
    // The system reports interface paths in lower case; discovery upper-cases them.
    return path + ascii::Lower(GuidText(interfaceClass));
}

std::optional<InterfacePathParts> SplitInterfacePath(std::string_view path) {
    // \\?\usb#vid_1209&pid_2f00#1-4.2#{guid}, any letter case
    constexpr std::string_view kHead = "\\\\?\\usb#vid_";
    if (!SameInterfacePath(path.substr(0, kHead.size()), kHead)) return std::nullopt;
    std::string_view rest = path.substr(kHead.size());
    InterfacePathParts parts;
    // The 14 bytes are 4 digits, "&", "pid_", 4 digits and "#".
    if (rest.size() < 14 || !ParseHex16(rest.substr(0, 4), &parts.vid) || rest[4] != '&' ||
        !SameInterfacePath(rest.substr(5, 4), "pid_") || !ParseHex16(rest.substr(9, 4), &parts.pid) ||
        rest[13] != '#')
        return std::nullopt;
    rest.remove_prefix(14);
    const std::size_t end = rest.find('#');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    parts.location = std::string(rest.substr(0, end));
    return parts;
}

}  // namespace dfulib
