#include "dfulib/device_path.h"

#include <cctype>
#include <cstdio>

namespace dfulib {

std::string MakeInterfacePath(std::uint16_t vid, std::uint16_t pid, std::uint8_t bus,
                              std::span<const std::uint8_t> ports, const Guid& interfaceClass) {
    char head[32];
    std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%04x&pid_%04x#", vid, pid);
    std::string path = head;
    path += std::to_string(bus);
    char sep = '-';
    for (std::uint8_t port : ports) {
        path += sep;
        path += std::to_string(port);
        sep = '.';
    }
    path += '#';
    // The system reports interface paths in lower case; discovery upper-cases them.
    for (char c : GuidText(interfaceClass))
        path += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path;
}

}  // namespace dfulib
