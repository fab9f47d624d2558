// Interface paths in the shape the downloader has always used:
//   \\?\usb#vid_1209&pid_2f00#1-4.2#{3fe809ab-fb91-4cb5-a643-69670d52366e}
// Built from bus and port numbers only, so the path of a device that has just
// gone away can be computed again and compared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dfulib/records.h"

namespace dfulib {

enum class InterfaceKind : std::uint8_t;

// The class GUID an interface of this kind is listed under, and the kind of
// an interface path by the GUID it ends in (any letter case); nothing for a
// path of another shape.
const Guid& ClassGuidOf(InterfaceKind kind);
std::optional<InterfaceKind> KindOfPath(std::string_view path);

std::string MakeInterfacePath(std::uint16_t vid, std::uint16_t pid, std::uint8_t bus,
                              std::span<const std::uint8_t> ports, const Guid& interfaceClass);

// The ids and the bus location ("1-4.2": bus, then the port chain) that an
// interface path of device_path.h carries; nothing for any other text. A
// device that cannot be opened is still placed by these.
struct InterfacePathParts {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string location;
};
std::optional<InterfacePathParts> SplitInterfacePath(std::string_view path);

}  // namespace dfulib
