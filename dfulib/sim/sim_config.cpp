// The text form of SimConfig (format in sim_device.h).
#include <charconv>
#include <initializer_list>
#include <limits>
#include <utility>

#include "dfulib/sim/sim_device.h"

namespace dfulib::sim {
namespace {

// The flag tells the string "7" from the number 7: Number refuses the first, and names such as a
// product or serial are accepted only with it set.
struct Token {
    std::string text;
    bool quoted = false;
};

// Splits one line into words and quoted strings, appended to out. A blank line or one with only a
// comment gives no tokens and still succeeds; on failure error says why, and out may already hold
// the tokens before that point. For example, fill 0xFF # note gives the two tokens fill and 0xFF.
bool Tokenize(std::string_view line, std::vector<Token>* out, std::string* error) {
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        // A carriage return counts as a blank, so lines ending in CR LF read the same as those
        // ending in LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
        } else if (c == '#') {
            // Reached only outside quotes: the string "a#b" keeps its #, while the bare word a#b
            // ends after a.
            break;
        } else if (c == '"') {
            // The token is stored even if nothing stands between the quotes, so an empty string
            // can be given as a value.
            Token t{"", true};
            ++at;
            for (;;) {
                if (at >= line.size()) {
                    *error = "unterminated string";
                    return false;
                }
                char ch = line[at++];
                if (ch == '"') break;
                if (ch == '\\') {
                    if (at >= line.size()) {
                        *error = "unterminated escape";
                        return false;
                    }
                    const char e = line[at++];
                    if (e == 'x') {
                        unsigned value = 0;
                        const auto r = std::from_chars(line.data() + at, line.data() + std::min(at + 2, line.size()),
                                                       value, 16);
                        // What counts is where from_chars stopped: \x4 at the end of the line, or
                        // \x4g, yields one digit and is refused, while \x41 gives the letter A.
                        // Any byte can be written this way, a zero byte included.
                        if (r.ptr != line.data() + at + 2) {
                            *error = "\\x needs two hexadecimal digits";
                            return false;
                        }
                        at += 2;
                        ch = static_cast<char>(value);
                    } else if (e == '"' || e == '\\') {
                        ch = e;
                    } else {
                        *error = std::string("unknown escape \\") + e;
                        return false;
                    }
                }
                t.text += ch;
            }
            out->push_back(std::move(t));
        } else {
            Token t;
            // A quote inside a bare word is an ordinary character, so ab"c is one word. After a
            // closing quote, though, a new token starts even without a blank: "a"b gives two.
            while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r' && line[at] != '#')
                t.text += line[at++];
            out->push_back(std::move(t));
        }
    }
    return true;
}

template <typename T>
bool Number(const Token& token, T* out) {
    // Reads a whole unsigned number, decimal or with 0x in front, and writes out only if it fits
    // the field's type. Quoted tokens are refused.
    if (token.quoted) return false;
    std::string_view s = token.text;
    int base = 10;
    // More than two characters, so that 0x alone is not taken as hexadecimal; it is then read as
    // decimal, stops at the x and fails. A leading zero does not mean octal: 010 is ten.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // The whole text must be used up, so 12ab is refused, and so is -1, since an unsigned read
    // accepts no sign. The range comes from the field: 0x10000 is 65536 and does not fit 16 bits,
    // whose largest value is 65535.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || value > std::numeric_limits<T>::max())
        return false;
    *out = static_cast<T>(value);
    return true;
}

// A size in bytes, or in K, M or G (1024-based); a partition holds up to 4 GiB.
bool Size(const Token& token, std::uint64_t* out) {
    // The text must not be empty, because the switch below looks at its last character.
    if (token.quoted || token.text.empty()) return false;
    Token digits = token;
    std::uint64_t unit = 1;
    switch (token.text.back()) {
    case 'K': unit = std::uint64_t{1} << 10; break;
    case 'M': unit = std::uint64_t{1} << 20; break;
    case 'G': unit = std::uint64_t{1} << 30; break;
    default: break;
    }
    // A unit other than 1 means a suffix was found. K alone leaves an empty text, which Number
    // refuses; a lower-case k is no suffix and fails there too.
    if (unit != 1) digits.text.pop_back();
    std::uint64_t value = 0;
    // Dividing the limit instead of multiplying the value keeps a huge number from wrapping round.
    // 4G passes, as 4 is not above 4, and gives 4294967296; 5G is refused; 0x10K gives 16384.
    if (!Number(digits, &value) || value > (std::uint64_t{1} << 32) / unit) return false;
    *out = value * unit;
    return true;
}

// `key word`: the value named by the word.
template <typename T>
bool Choice(const std::vector<Token>& t, std::initializer_list<std::pair<const char*, T>> choices, T* out) {
    // Takes exactly one bare word after the key. If it matches no choice, the field keeps its
    // value.
    if (t.size() != 2 || t[1].quoted) return false;
    for (const auto& [word, value] : choices)
        if (t[1].text == word) {
            *out = value;
            return true;
        }
    return false;
}

//   partition "name" SIZE [ro|wo|rw] [upload_to capacity|written]
bool ReadPartition(const std::vector<Token>& t, SimConfig& c) {
    // Filled in apart from the configuration and added only once the whole line has been read, so
    // a bad line adds no partition. Without options it keeps the defaults of SimPartition.
    SimPartition p;
    if (t.size() < 3 || !t[1].quoted || !Size(t[2], &p.capacity)) return false;
    p.name = t[1].text;
    bool access = false, end = false;
    for (std::size_t i = 3; i < t.size(); ++i) {
        // A quoted option becomes an empty word, which matches nothing below, so "ro" in quotes is
        // refused.
        const std::string& word = t[i].quoted ? std::string() : t[i].text;
        const std::string next = i + 1 < t.size() && !t[i + 1].quoted ? t[i + 1].text : std::string();
        // The two options may come in either order, each at most once; a repeat falls through to
        // the refusal. With ro the partition is readable and not writable, with wo the reverse,
        // with rw both.
        if (!access && (word == "ro" || word == "wo" || word == "rw")) {
            access = true;
            p.readable = word != "wo";
            p.writable = word != "ro";
        } else if (!end && word == "upload_to" && (next == "capacity" || next == "written")) {
            end = true;
            p.uploadEnd = next == "capacity" ? PartitionEnd::Capacity : PartitionEnd::Written;
            // Steps over the word after upload_to, which has been used here.
            ++i;
        } else {
            return false;
        }
    }
    c.partitions.push_back(std::move(p));
    return true;
}

// The settings of a plain device and of a unit's two faces; false for
// anything else, or a value it cannot read.
bool ReadUnitSetting(const std::vector<Token>& t, SimConfig& c) {
    // The line must have at least one token, which the caller makes sure of by skipping empty
    // ones. False does not yet mean an error: the caller goes on to its own keys, and only a line
    // that none of them takes is reported.
    const std::string& key = t[0].text;
    const std::size_t n = t.size();
    SimPlain& plain = c.plain;
    SimRuntime& runtime = c.runtime;
    if (key == "clear_partitions" && n == 1) {
        // Partitions add up line by line, also on top of those a preset brought, so this line is
        // how a text starts its own list.
        c.partitions.clear();
        return true;
    }
    if (key == "partition") return ReadPartition(t, c);
    if (key == "dfu_protocol") return n == 2 && Number(t[1], &c.dfuProtocol);
    if (key == "functional")
        return Choice<std::uint8_t>(t, {{"9", 9}, {"7", 7}, {"none", 0}}, &c.functionalLength);
    if (key == "block_numbers") return Choice(t, {{"check", true}, {"any", false}}, &plain.checkBlockNumbers);
    if (key == "erase_at_first_block") return Choice(t, {{"on", true}, {"off", false}}, &plain.eraseAtFirstBlock);
    if (key == "full_block_end")
        return Choice(t, {{"short", FullBlockEnd::ShortAnswer}, {"stall", FullBlockEnd::Stall}}, &plain.fullBlockEnd);
    if (key == "busy_answer") return Choice(t, {{"dnbusy", false}, {"sync", true}}, &plain.syncWhileBusy);
    if (key == "manifest")
        return Choice(t,
                      {{"auto", SimManifest::Auto},
                       {"tolerant", SimManifest::Tolerant},
                       {"wait_reset", SimManifest::WaitReset},
                       {"busy_then_idle", SimManifest::BusyThenIdle},
                       {"error", SimManifest::Error},
                       {"vanish", SimManifest::Vanish},
                       {"silent", SimManifest::Silent}},
                      &plain.manifest);
    if (key == "manifest_ms") return n == 2 && Number(t[1], &plain.manifestMs);
    if (key == "manifest_status") return n == 2 && Number(t[1], &plain.manifestStatus);
    if (key == "manifest_busy_polls") return n == 2 && Number(t[1], &plain.manifestBusyPolls);
    if (key == "start")
        return Choice(t, {{"gone", SimStart::Gone}, {"runtime", SimStart::Runtime}, {"dfu", SimStart::BackInDfu}},
                      &c.start);
    if (key == "start_ms") return n == 2 && Number(t[1], &c.startMs);
    if (key == "mode") return Choice(t, {{"dfu", SimMode::Dfu}, {"runtime", SimMode::Runtime}}, &c.startMode);
    // The first id may be stored before the second turns out unreadable. That does not reach the
    // caller of ParseSimConfig, whose output is written only after the last line.
    if (key == "runtime_ids") return n == 3 && Number(t[1], &runtime.vid) && Number(t[2], &runtime.pid);
    if (key == "runtime_interface") return n == 2 && Number(t[1], &runtime.interfaceNumber);
    if (key == "runtime_status") return Choice(t, {{"answer", false}, {"stall", true}}, &runtime.statusStalls);
    if (key == "runtime_detach") return Choice(t, {{"accept", false}, {"refuse", true}}, &runtime.refusesDetach);
    if (key == "return_ms") {
        // Read into a plain integer first: returnMs is optional, and Number takes its range from
        // the type it writes to.
        std::uint32_t ms = 0;
        if (n != 2 || !Number(t[1], &ms)) return false;
        runtime.returnMs = ms;
        return true;
    }
    if (key == "return" && n == 2 && !t[1].quoted && t[1].text == "never") {
        // No value at all stands for never, which is different from return_ms 0.
        runtime.returnMs.reset();
        return true;
    }
    if (key == "return_ports") {
        // A port chain as USB has it: up to 7 hubs deep, ports from 1.
        std::vector<std::uint8_t> ports(n - 1);
        // Ports are given from the first to the last: return_ports 1 4 stores 1 and 4. Port 0 is
        // refused, and so is the key without any port, which leaves the list empty.
        for (std::size_t i = 1; i < n; ++i)
            if (!Number(t[i], &ports[i - 1]) || ports[i - 1] == 0) return false;
        if (ports.empty() || ports.size() > 7) return false;
        runtime.returnPorts = std::move(ports);
        return true;
    }
    if (key == "timing" && n == 2 && !t[1].quoted && t[1].text == "plain_flash") {
        // Replaces all timings at once, so single timing lines have an effect only after it. Other
        // timing words are left to the caller.
        c.timing = SimTiming::PlainFlash();
        return true;
    }
    return false;
}

}  // namespace

// Applies the lines in order to a fresh SimConfig, a later line overriding an earlier one. An
// empty text gives the defaults. Only a full success writes out; on failure out is untouched, and
// why, which may be null, names the line and the reason.
bool ParseSimConfig(std::string_view text, SimConfig* out, std::string* why) {
    SimConfig c;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // Without a newline nl is npos, and substr then takes all that is left, so the last line
        // needs no newline.
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Blank and comment lines count too, so the number in a message matches the text, starting
        // from 1.
        ++lineNumber;

        std::vector<Token> t;
        std::string error;
        auto fail = [&](const std::string& what) {
            if (why) *why = "line " + std::to_string(lineNumber) + ": " + what;
            return false;
        };
        if (!Tokenize(line, &t, &error)) return fail(error);
        if (t.empty()) continue;
        const std::string& key = t[0].text;
        std::uint32_t reportedPollMs = 0;
        const std::size_t n = t.size();
        // Stores the value as it tests it, which is why many branches below have an empty body:
        // the work is done in the condition. A value that cannot be read makes the condition
        // false, and the line runs on to the refusal at the end.
        auto number = [&](std::size_t i, auto* field) {
            return n > i && Number(t[i], field);
        };
        // Has to stand before any use of t[1] and later tokens in a condition, since && then stops
        // before an index past the end.
        auto arity = [&](std::size_t expected) { return n == expected; };

        if (key == "preset" && arity(2) && t[1].text == "ostrel") {
            // A preset replaces everything set so far, faults and timings included, so it belongs
            // before the lines that adjust it.
            c = SimConfig::Ostrel();
        } else if (key == "preset" && arity(2) && t[1].text == "plain") {
            c = SimConfig::Plain();
        } else if (key == "preset" && arity(2) && t[1].text == "zephyr") {
            c = SimConfig::Zephyr();
        } else if (ReadUnitSetting(t, c)) {
        } else if (key == "kind" && arity(2) && (t[1].text == "dfu" || t[1].text == "hid")) {
            c.kind = t[1].text == "dfu" ? InterfaceKind::Dfu : InterfaceKind::Hid;
        } else if (key == "vid" && arity(2) && number(1, &c.vid)) {
        } else if (key == "pid" && arity(2) && number(1, &c.pid)) {
        } else if (key == "bcd_device" && arity(2) && number(1, &c.bcdDevice)) {
        } else if (key == "manufacturer" && arity(2) && t[1].quoted) {
            c.manufacturer = t[1].text;
        } else if (key == "product" && arity(2) && t[1].quoted) {
            c.product = t[1].text;
        } else if (key == "serial" && arity(2) && t[1].quoted) {
            c.serial = t[1].text;
        } else if (key == "bcd_dfu" && arity(2) && number(1, &c.bcdDfu)) {
        } else if (key == "transfer_size" && arity(2) && number(1, &c.transferSize)) {
        } else if (key == "block_rule" && arity(2) && (t[1].text == "strict" || t[1].text == "lenient")) {
            c.blockRule = t[1].text == "strict" ? BlockRule::Strict : BlockRule::Lenient;
        } else if (key == "detach_timeout" && arity(2) && number(1, &c.detachTimeout)) {
        } else if (key == "attributes" && arity(2) && number(1, &c.attributes)) {
        } else if (key == "interface" && arity(2) && number(1, &c.interfaceNumber)) {
        } else if (key == "commands" && arity(2) && (t[1].text == "on" || t[1].text == "off")) {
            c.extendedCommands = t[1].text == "on";
        } else if (key == "fill" && arity(2) && number(1, &c.fill)) {
        } else if (key == "leave" && arity(2) && t[1].text == "at_once") {
            c.leave = SimLeave::AtOnce;
        } else if (key == "leave" && arity(2) && t[1].text == "after_reset") {
            c.leave = SimLeave::AfterReset;
        } else if (key == "leave" && arity(2) && t[1].text == "stays") {
            c.leave = SimLeave::Stays;
        } else if (key == "program_once" && arity(2) && (t[1].text == "on" || t[1].text == "off")) {
            c.programOnce = t[1].text == "on";
        } else if (key == "clear_alternates" && arity(1)) {
            c.alternates.clear();
        } else if (key == "alt" && arity(2) && t[1].quoted) {
            // Alternates are added to those already there; a text that wants only its own puts
            // clear_alternates first.
            c.alternates.push_back({t[1].text, std::nullopt});
        } else if (key == "alt" && arity(4) && t[1].quoted && t[2].text == "reports" && t[3].quoted) {
            c.alternates.push_back({t[1].text, t[3].text});
        } else if (key == "timing" && arity(2) && t[1].text == "realistic") {
            c.timing = SimTiming::Realistic();
        } else if (key == "timing" && arity(2) && t[1].text == "zero") {
            // A default SimTiming drops whatever an earlier preset or timing line had set.
            c.timing = SimTiming{};
        } else if (key == "timing" && arity(3) && t[1].text == "erase_base_ms" && number(2, &c.timing.eraseBaseMs)) {
        } else if (key == "timing" && arity(3) && t[1].text == "erase_us_per_kib" &&
                   number(2, &c.timing.eraseUsPerKib)) {
        } else if (key == "timing" && arity(3) && t[1].text == "mass_erase_ms" && number(2, &c.timing.massEraseMs)) {
        } else if (key == "timing" && arity(3) && t[1].text == "program_ms_per_block" &&
                   number(2, &c.timing.programMsPerBlock)) {
        } else if (key == "timing" && arity(3) && t[1].text == "command_ms" && number(2, &c.timing.commandMs)) {
        } else if (key == "timing" && arity(3) && t[1].text == "bus_us_per_kib" &&
                   number(2, &c.timing.busUsPerKib)) {
        } else if (key == "timing" && arity(3) && t[1].text == "reported_poll_ms" && number(2, &reportedPollMs)) {
            c.timing.reportedPollMs = reportedPollMs;
        } else if (key == "fault" && arity(3) && t[1].text == "stall_at_request" &&
                   number(2, &c.faults.stallAtRequest)) {
        } else if (key == "fault" && (arity(3) || arity(4)) && t[1].text == "error_at_block" &&
                   number(2, &c.faults.errorAtBlock) && (n == 3 || number(3, &c.faults.errorStatus))) {
        } else if (key == "fault" && arity(3) && t[1].text == "disconnect_at_block" &&
                   number(2, &c.faults.disconnectAtBlock)) {
        } else if (key == "fault" && arity(2) && t[1].text == "stay_busy") {
            c.faults.stayBusy = true;
        } else if (key == "fault" && arity(4) && t[1].text == "weak_cell" && number(2, &c.faults.weakCell) &&
                   number(3, &c.faults.weakCellFailures)) {
        } else if (key == "fault" && arity(2) && t[1].text == "read_protected") {
            c.faults.readProtected = true;
        } else if (key == "fault" && arity(2) && t[1].text == "unprotect_refused") {
            c.faults.unprotectRefused = true;
        } else if (key == "fault" && arity(2) && t[1].text == "stale_read_after_erase") {
            c.faults.staleReadAfterErase = true;
        } else if (key == "fault" && arity(4) && t[1].text == "disturb_at_first_write" &&
                   number(2, &c.faults.disturbAddress) && number(3, &c.faults.disturbBytes)) {
        } else if (key == "fault" && (arity(4) || (arity(5) && t[4].text == "once")) && t[1].text == "read_stall" &&
                   number(2, &c.faults.readStallFrom) && number(3, &c.faults.readStallStatus)) {
            // Set on each such line, not only when the word is there: five tokens, ending in once,
            // give true, and a later line with four sets it back to false.
            c.faults.readStallOnce = n == 5;
        } else if (key == "fault" && arity(3) && t[1].text == "cut_erase" && number(2, &c.faults.cutEraseAt)) {
        } else if (key == "fault" && arity(3) && t[1].text == "garbage" && t[2].text == "device") {
            // There is one garbage setting, so a later line replaces an earlier one instead of
            // adding to it; the open faults below work the same way.
            c.faults.garbage = GarbageDescriptor::Device;
        } else if (key == "fault" && arity(3) && t[1].text == "garbage" && t[2].text == "config") {
            c.faults.garbage = GarbageDescriptor::Config;
        } else if (key == "fault" && arity(3) && t[1].text == "garbage" && t[2].text == "functional") {
            c.faults.garbage = GarbageDescriptor::Functional;
        } else if (key == "fault" && arity(3) && t[1].text == "open" && t[2].text == "busy") {
            c.faults.openFault = OpenFault::Busy;
        } else if (key == "fault" && arity(3) && t[1].text == "open" && t[2].text == "no_permission") {
            c.faults.openFault = OpenFault::NoPermission;
        } else if (key == "fault" && arity(3) && t[1].text == "open" && t[2].text == "no_driver") {
            c.faults.openFault = OpenFault::NoDriver;
        } else {
            // An unknown key, a wrong number of words and an unreadable value all end here, with
            // the line quoted as it was written.
            return fail("cannot read \"" + std::string(line) + "\"");
        }
    }
    *out = std::move(c);
    return true;
}

}  // namespace dfulib::sim
