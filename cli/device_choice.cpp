/*
 * Turns the DFU interfaces present now into the candidates a command works on, or into a refusal
 * with a sentence and a list. ChooseDevices reads every interface, drops those outside --match,
 * and then applies one selector to what is left. ChooseOne wraps it for commands that take a
 * single device and tells the refusal itself.
 */
#include "cli/device_choice.h"

#include "cli/console.h"
#include "dfulib/usb_backend.h"

namespace kvxflash {

Candidate ReadCandidate(dfulib::UsbBackend& backend, const std::string& path) {
    Candidate c;
    c.path = path;
    // Split before the device is read, so a device whose descriptors cannot be read still has a
    // location and ids from its path for Vid, Pid and the lists.
    if (auto parts = dfulib::SplitInterfacePath(path)) c.parts = *parts;
    dfulib::DeviceInfo info;
    if (dfulib::ReadDeviceInfo(backend, path, &info, &c.failure)) c.info = std::move(info);
    return c;
}

std::vector<std::string> DfuPaths(dfulib::UsbBackend& backend) {
    std::vector<std::string> paths;
    for (const dfulib::PresentInterface& itf : backend.ListInterfaces())
        if (itf.kind == dfulib::InterfaceKind::Dfu || itf.kind == dfulib::InterfaceKind::DfuRuntime)
            paths.push_back(itf.path);
    return paths;
}

bool Wanted(const Options& options, const Candidate& c) { return Matches(options.match, c.Vid(), c.Pid()); }

bool AtDevice(const Options& options, const Candidate& c) {
    // A path that could not be split has an empty location; the check keeps that from equalling an
    // empty --device.
    return dfulib::SameInterfacePath(c.path, options.device) ||
           (!c.parts.location.empty() && c.parts.location == options.device);
}

DeviceChoice ChooseDevices(const Options& options, dfulib::UsbBackend& backend, const std::string& allName) {
    std::vector<Candidate> present;
    for (const std::string& path : DfuPaths(backend)) {
        Candidate c = ReadCandidate(backend, path);
        // --match narrows first, so a device outside it is not found by --device or --serial
        // either, and does not count as the only one attached.
        if (Wanted(options, c)) present.push_back(std::move(c));
    }
    DeviceChoice choice;
    // Fills in the refusal and returns a copy of `choice`. `usage` selects how the run ends: true
    // when the person must choose among several, false when nothing fits.
    const auto refuse = [&](bool usage, std::string sentence, const std::vector<Candidate>& among) {
        choice.usage = usage;
        choice.refusal = std::move(sentence);
        // "  1-2  000000000001" per device, the path after it with --verbose.
        for (const Candidate& c : among) {
            // "-" stands for a device that was read but has no serial, which is told apart from
            // one that could not be read.
            const std::string serial = c.info ? (c.info->serial.empty() ? "-" : c.info->serial) : "(cannot be read)";
            choice.list.push_back("  " + c.parts.location + "  " + serial + (options.verbose ? "  " + c.path : ""));
        }
        choice.chosen.clear();  // last: `among` may be the chosen ones
        return choice;
    };
    if (present.empty())
        return refuse(false,
                      options.match.empty() ? "no DFU device is attached"
                                            : "no attached DFU device has the --match ids",
                      {});
    // The selectors rank: --device is used before --serial, and --serial before --all.
    if (!options.device.empty()) {
        for (const Candidate& c : present)
            if (AtDevice(options, c)) choice.chosen.push_back(c);
        if (choice.chosen.empty()) return refuse(false, "no DFU device is at " + options.device, present);
    } else if (!options.serial.empty()) {
        // A device that could not be read has no known serial, so it cannot be chosen this way.
        for (const Candidate& c : present)
            if (c.info && c.info->serial == options.serial) choice.chosen.push_back(c);
        if (choice.chosen.empty())
            return refuse(false, "no DFU device has serial " + options.serial, present);
        if (choice.chosen.size() > 1)
            return refuse(true,
                          std::to_string(choice.chosen.size()) + " devices have serial " + options.serial +
                              "; choose one with --device",
                          choice.chosen);
    } else if ((options.all && !allName.empty()) || present.size() == 1) {
        // Reached with --all where the command allows it, or with exactly one candidate, whatever
        // its serial.
        choice.chosen = std::move(present);
    } else {
        // Two or more candidates are left here. A command with an empty `allName` gets here even
        // when --all is set, and its sentence leaves out that hint.
        return refuse(true,
                      std::to_string(present.size()) + " DFU devices are attached; choose one with --device or --serial" +
                          (allName.empty() ? std::string() : ", or " + allName + " with --all"),
                      present);
    }
    return choice;
}

std::optional<Candidate> ChooseOne(const CommandContext& context, int* status) {
    // The empty name turns --all off, so several devices without a selector are refused.
    DeviceChoice choice = ChooseDevices(context.options, context.backend, {});
    if (!choice.chosen.empty()) return std::move(choice.chosen.front());
    context.console.Error("kvx-flash: " + choice.refusal, choice.list);
    *status = ExitStatus(choice.End());
    // `status` is written only on this path; after a successful choice it holds what the caller
    // put there.
    return std::nullopt;
}

}  // namespace kvxflash
