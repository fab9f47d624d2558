/*
 * Converts between UTF-8 strings and filesystem paths by way of char8_t strings, falling back to
 * the narrow encoding when the first conversion throws.
 */
#include "platform/utf8_path.h"

#include <system_error>

namespace platform {

std::filesystem::path Utf8Path(std::string_view name) {
    try {
        return std::filesystem::path(std::u8string(name.begin(), name.end()));
    } catch (const std::system_error&) {
        return std::filesystem::path(std::string(name));
    }
}

std::string Utf8Name(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

}  // namespace platform
