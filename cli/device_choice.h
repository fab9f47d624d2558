// Which attached DFU devices a command works on, shared by write, verify,
// read, detach and unprotect: those in DFU mode and units running their
// application (a run-time DFU interface), each by the ids it shows now:
//   the devices whose ids --match names (every one without --match), then
//   the one at --device (interface path or bus location), or the one with
//   --serial, or every one when the command allows --all and it was given,
//   or the only one there is.
// A choice that cannot be made is refused with the sentence and the list of
// the devices it chose among ("  1-2  000000000001", the interface path
// after it with --verbose): none attached, none with the --match ids, none
// at --device or with --serial (1), several with that serial, or several
// and no selector (2).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command_context.h"
#include "cli/exit_status.h"
#include "dfulib/device_info.h"
#include "dfulib/device_path.h"
#include "dfulib/failure.h"

namespace dfulib {
class UsbBackend;
}

namespace kvxflash {

// A DFU interface present now, and what reading it told.
struct Candidate {
    std::string path;
    std::optional<dfulib::DeviceInfo> info;
    dfulib::Failure failure;  // when info is empty
    dfulib::InterfacePathParts parts;

    std::uint16_t Vid() const { return info ? info->device.idVendor : parts.vid; }
    std::uint16_t Pid() const { return info ? info->device.idProduct : parts.pid; }
};

Candidate ReadCandidate(dfulib::UsbBackend& backend, const std::string& path);
// The DFU-mode and run-time DFU interfaces present now.
std::vector<std::string> DfuPaths(dfulib::UsbBackend& backend);

// The candidate has the ids --match names (any, without --match).
bool Wanted(const Options& options, const Candidate& c);
// The candidate is the one --device names.
bool AtDevice(const Options& options, const Candidate& c);

struct DeviceChoice {
    std::vector<Candidate> chosen;  // empty when refused
    // When refused: the person must choose (several devices), not that
    // there is nothing to choose from (exit_status.h).
    bool usage = false;
    std::string refusal;            // the sentence
    std::vector<std::string> list;  // the devices it chose among, one line each

    // How a refused choice ends the run.
    RunEnd End() const { return usage ? RunEnd::Refusal() : RunEnd::Failure(); }
};

// `allName` words the --all hint of a refusal among several devices ("write
// them all"); empty for a command that takes one device.
DeviceChoice ChooseDevices(const Options& options, dfulib::UsbBackend& backend, const std::string& allName);

// The one device a command that takes one works on (no --all); nothing,
// with the refusal told on the console and the exit status in `status`,
// when there is none to choose.
std::optional<Candidate> ChooseOne(const CommandContext& context, int* status);

}  // namespace kvxflash
