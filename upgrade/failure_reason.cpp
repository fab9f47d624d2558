/*
 * Words a failure by filling the named placeholders of its kind's text from the failure's detail
 * values. FailureReason chooses between that text and the library's sentence, FillPlaceholders
 * scans the pattern, and DetailValue answers each name it finds through a callback, so the scanner
 * itself knows nothing of failures.
 */
#include "upgrade/failure_reason.h"

#include "dfulib/ascii_text.h"
#include "dfulib/records.h"

namespace upgrade {
namespace {

// "STATUS_errTARGET" is the report's label; a person reads the name alone.
std::string StatusName(std::uint8_t status) {
    constexpr std::string_view kPrefix = "STATUS_";
    if (const char* label = dfulib::StatusLabel(status)) {
        std::string_view name = label;
        if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
        return std::string(name);
    }
    return "0x" + ascii::Hex(status, 2);
}

std::optional<std::string> DetailValue(const dfulib::FailureDetail& d, std::string_view name) {
    if (name == "address" && d.address) return "0x" + ascii::Hex(*d.address, 8);
    if (name == "expected" && d.expected) return "0x" + ascii::Hex(*d.expected, 2);
    if (name == "read" && d.read) return "0x" + ascii::Hex(*d.read, 2);
    if (name == "status" && d.status) return StatusName(*d.status);
    if (name == "state" && d.state) return std::to_string(*d.state);
    // An empty name counts as no value, so {file} stays visible instead of vanishing from the
    // sentence.
    if (name == "file" && !d.file.empty()) return d.file;
    return std::nullopt;
}

}  // namespace

std::string FillPlaceholders(std::string_view pattern,
                             const std::function<std::optional<std::string>(std::string_view)>& value) {
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = pattern.find_first_of("{}", open + 1);
        out.append(pattern.substr(at, open - at));
        // "{{name}": the first brace is text, the second may open a name.
        if (close == std::string_view::npos || pattern[close] == '{') {
            // Only this one brace is consumed, so the scan resumes right behind it: with state 10,
            // "{{state}" gives "{10".
            out += '{';
            at = open + 1;
            continue;
        }
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        // The value goes straight to the output and is not scanned again, so braces inside a file
        // name are not expanded.
        if (const std::optional<std::string> filled = value(name))
            out += *filled;
        else
            out.append(pattern.substr(open, close - open + 1));
        at = close + 1;
    }
    // Copies what follows the last placeholder, or the whole pattern if it has no opening brace.
    out.append(pattern.substr(at));
    return out;
}

std::string FailureReason(const dfulib::Failure& failure, const FailureTexts& texts) {
    if (failure.kind == dfulib::FailureKind::None) return {};
    const std::string& text = texts[failure.kind];
    // Other is tested first, so a text stored for it has no effect.
    if (failure.kind == dfulib::FailureKind::Other || text.empty()) return failure.sentence;
    return FillPlaceholders(text, [&](std::string_view name) { return DetailValue(failure.detail, name); });
}

}  // namespace upgrade
