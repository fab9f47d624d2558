/*
 * Builds a DFU container file from binary pieces, or prints what an existing one holds, as a
 * command that writes its text to two given streams and returns an exit status. RunDfuFileCommand
 * picks Build or Show by the first argument. Build collects its options from left to right in one
 * DfuFile and opens the output only after the last option is parsed, the element files are read
 * and CheckDfuFile has no objection. Show leaves reading and checking to ReadDfuFile and only
 * formats the result. Wrong usage gives 2 and a file problem 1.
 */
#include "dfulib/dfufile_command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "dfulib/ascii_text.h"
#include "dfulib/dfu_file.h"
#include "dfulib/shown_text.h"
#include "platform/utf8_path.h"

namespace dfulib {
namespace {

constexpr const char* kUsage =
    "usage: dfufile build -o OUT.dfu [--vid ID] [--pid ID] [--bcd ID]\n"
    "                     --target ALT NAME [--element ADDRESS FILE]...\n"
    "                     [--target ALT NAME [--element ADDRESS FILE]...]...\n"
    "       dfufile show FILE\n"
    "       dfufile -h | --help | -V | --version\n";

// Build sets an id only when its option is given, so the defaults named in this text have to match
// the initial values in DfuFile.
constexpr const char* kHelp =
    "\n"
    "Builds a DFU container file from binary pieces, or prints what one holds.\n"
    "\n"
    "build   Writes OUT.dfu. Each --target starts a target (an image) for the\n"
    "        alternate setting ALT (0-255) named NAME (\"\" for an unnamed target);\n"
    "        each --element after it adds the bytes of FILE at ADDRESS to that\n"
    "        target. Images are numbered in the order of --target: image 0 is\n"
    "        the first.\n"
    "          --vid ID   idVendor in the suffix   (default 0xFFFF: any)\n"
    "          --pid ID   idProduct in the suffix  (default 0xFFFF: any)\n"
    "          --bcd ID   bcdDevice in the suffix  (default 0x0000)\n"
    "show    Prints the suffix's device ids, the CRC, and every target with its\n"
    "        elements (addresses and sizes). A file that is not a valid\n"
    "        container is reported with what was expected and what was found.\n"
    "\n"
    "Numbers are decimal or hexadecimal with 0x.\n"
    "Exit status: 0 success, 1 bad or unreadable file, 2 usage error.\n"
    "\n"
    "example: dfufile build -o firm.dfu --vid 0x1209 --pid 0x2f00 \\\n"
    "           --target 0 \"Internal Flash\" --element 0x08000000 boot.bin \\\n"
    "                                       --element 0x08020000 app.bin\n";

std::string Hex(std::uint64_t value, std::size_t digits) { return "0x" + ascii::Hex(value, digits); }

// Decimal or 0x-hexadecimal, all of the text, at most max.
std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    // strtoul would accept a sign and negate the value, turning "-1" into a huge number, so signs
    // are refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // look like a bad number.
    errno = 0;
    char* end = nullptr;
    // The base is given outright because base 0 would read a leading zero as octal: here "010" is
    // 10 and "0x10" is 16.
    const int base = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    // The end pointer must reach the end of the text, which refuses "12ab" and also a bare "0x",
    // where parsing stops after the zero. Where unsigned long has 32 bits, a larger number shows
    // up in errno; where it has 64, in the comparison with max.
    if (errno != 0 || end != text.c_str() + text.size() || value > max) return std::nullopt;
    return value;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* why) {
    // No element can be larger than the container that holds it.
    return ReadFileBytes(path, kMaxDfuFileSize, bytes, why) == DfuFileRead::kOk;
}

int Usage(std::ostream& err, const std::string& problem) {
    err << "dfufile: " << problem << "\n" << kUsage;
    return 2;
}

int Build(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    DfuFile file;
    std::string output;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Arguments after this option, checked before each args[++i]: for build -o x.dfu, i is 1
        // and left is 1. When an option is repeated, the last -o or id wins, while each --target
        // adds a new one.
        const std::size_t left = args.size() - i - 1;
        if (option == "-o" || option == "--output") {
            if (left < 1) return Usage(err, option + " needs a file name");
            output = args[++i];
        } else if (option == "--vid" || option == "--pid" || option == "--bcd") {
            if (left < 1) return Usage(err, option + " needs a value");
            const auto value = Number(args[++i], 0xFFFF);
            if (!value) return Usage(err, option + ": expected a number from 0 to 0xFFFF, found \"" + args[i] + "\"");
            // Number has capped the value at 0xFFFF, so the cast loses nothing. The conditional
            // below yields the chosen field itself, which is what makes it assignable.
            const auto id = static_cast<std::uint16_t>(*value);
            (option == "--vid" ? file.idVendor : option == "--pid" ? file.idProduct : file.bcdDevice) = id;
        } else if (option == "--target") {
            if (left < 2) return Usage(err, "--target needs ALT and NAME");
            const auto alternate = Number(args[++i], 255);
            if (!alternate) return Usage(err, "--target: expected ALT from 0 to 255, found \"" + args[i] + "\"");
            DfuTarget target;
            target.alternate = static_cast<std::uint8_t>(*alternate);
            target.name = args[++i];
            target.named = !target.name.empty();
            file.targets.push_back(std::move(target));
        } else if (option == "--element") {
            if (left < 2) return Usage(err, "--element needs ADDRESS and FILE");
            // Elements go to the latest target, and back() on an empty vector would be undefined
            // behaviour.
            if (file.targets.empty()) return Usage(err, "--element comes after the --target it belongs to");
            const auto address = Number(args[++i], 0xFFFFFFFF);
            if (!address) return Usage(err, "--element: expected an ADDRESS up to 0xFFFFFFFF, found \"" + args[i] + "\"");
            ImageElement element;
            element.address = static_cast<std::uint32_t>(*address);
            std::string why;
            // The file is read during parsing, so an unreadable one ends the command with 1 before
            // later options are looked at.
            if (!ReadWholeFile(args[++i], &element.data, &why)) {
                err << "dfufile: " << args[i] << ": " << why << "\n";
                return 1;
            }
            file.targets.back().elements.push_back(std::move(element));
        } else {
            return Usage(err, "unknown option \"" + option + "\"");
        }
    }
    if (output.empty()) return Usage(err, "build needs -o OUT.dfu");
    if (file.targets.empty()) return Usage(err, "build needs at least one --target");
    // An empty string means no objection. The check runs before the stream below truncates the
    // output, so a refused container leaves an existing file as it was.
    if (const std::string why = CheckDfuFile(file); !why.empty()) {
        err << "dfufile: " << why << "\n";
        return 1;
    }
    const std::vector<std::uint8_t> bytes = BuildDfuFile(file);
    std::ofstream stream(platform::Utf8Path(output), std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only now. Stream errors stick, which
    // lets the single test below cover opening, writing and closing.
    stream.close();
    if (!stream) {
        err << "dfufile: " << output << ": cannot write: " << std::strerror(errno) << "\n";
        return 1;
    }
    std::size_t elements = 0;
    for (const DfuTarget& target : file.targets) elements += target.elements.size();
    out << output << ": " << bytes.size() << " bytes, " << file.targets.size() << " target(s), " << elements
        << " element(s)\n";
    return 0;
}

int Show(const std::string& path, std::ostream& out, std::ostream& err) {
    DfuFile file;
    DfuFileFacts facts;
    std::string why;
    if (ReadDfuFile(path, &file, &why, &facts) != DfuFileRead::kOk) {
        err << "dfufile: " << path << ": " << why << "\n";
        return 1;
    }
    out << path << ": " << facts.fileSize << " bytes, DFUImageSize " << facts.imageSizeField
        << (facts.imageSizeIsWholeFile ? " (whole file)" : " (file without suffix)") << "\n";
    out << "suffix: idVendor " << Hex(file.idVendor, 4) << ", idProduct " << Hex(file.idProduct, 4)
        << ", bcdDevice " << Hex(file.bcdDevice, 4) << ", bcdDFU " << Hex(file.bcdDFU, 4) << "\n";
    // Nothing is compared here: the word relies on ReadDfuFile having returned kOk above.
    out << "CRC: " << Hex(facts.crc, 8) << " (correct)\n";
    out << "targets: " << file.targets.size() << "\n";
    for (std::size_t t = 0; t < file.targets.size(); ++t) {
        const DfuTarget& target = file.targets[t];
        std::size_t bytes = 0;
        for (const ImageElement& element : target.elements) bytes += element.data.size();
        // The alternate is a std::uint8_t, which a stream would print as a character without the
        // widening.
        out << "target " << t << " (image " << t << "): alternate " << unsigned{target.alternate} << ", ";
        if (target.named) {
            // A name in its own script (Cyrillic) reads as it is; only what
            // could steer the terminal is escaped.
            out << "name \"" << ShownText(target.name) << "\"";
        } else {
            out << "unnamed";
        }
        out << ", " << target.elements.size() << " element(s), " << bytes << " bytes of data\n";
        for (std::size_t e = 0; e < target.elements.size(); ++e) {
            const ImageElement& element = target.elements[e];
            out << "  element " << e << ": " << Hex(element.address, 8);
            if (!element.data.empty()) {
                // Shows the last address, not the one after it: 0x4000 bytes at 0x08000000 end at
                // 0x08003FFF. An empty element has no last address, and its size minus one would
                // wrap.
                out << "-" << Hex(static_cast<unsigned>(element.address + (element.data.size() - 1)), 8);
            }
            out << ", " << element.data.size() << " bytes\n";
        }
    }
    return 0;
}

}  // namespace

// args starts with the command, without the program's name. Help that was asked for goes to out
// with status 0; a missing or unknown command goes to err with 2.
int RunDfuFileCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return Usage(err, "no command given");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        out << kUsage << kHelp;
        return 0;
    }
    if (command == "build") return Build(args, out, err);
    if (command == "show") {
        if (args.size() != 2) return Usage(err, "show needs exactly one FILE");
        return Show(args[1], out, err);
    }
    return Usage(err, "unknown command \"" + command + "\"");
}

}  // namespace dfulib
