/*
 * Checks the output path, picks one device, reads its memories through a DeviceTask and saves them
 * as one new file. The bytes read move from the report into a DfuFile, are flattened into one
 * vector there, and move back, so the result line is built from a full report. A save that fails
 * turns a good read into a failed one.
 */
#include "cli/read_command.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_job.h"
#include "cli/exit_status.h"
#include "cli/memory_entries.h"
#include "cli/report_file.h"
#include "dfulib/dfu_file.h"
#include "dfulib/library.h"

namespace kvxflash {
namespace {

// A memory's name cut to what a target name holds, never inside a UTF-8
// sequence.
std::string TargetName(const std::string& name) {
    if (name.size() <= dfulib::kDfuTargetNameSize) return name;
    // name[cut] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // would split a character, so it moves back to the lead byte and drops the character whole: a
    // limit falling between the two bytes of a C3 A9 pair moves back by one.
    std::size_t cut = dfulib::kDfuTargetNameSize;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0x80u) --cut;
    return name.substr(0, cut);
}

// The container of a read-out; false with the sentence when it cannot be
// built. The bytes read are lent to the container while it is built, not
// copied: a read-out may be many megabytes.
bool Container(const Candidate& device, DeviceReport& report, std::vector<std::uint8_t>* bytes, std::string* why) {
    dfulib::DfuFile file;
    file.idVendor = device.info->device.idVendor;
    file.idProduct = device.info->device.idProduct;
    file.bcdDevice = device.info->device.bcdDevice;
    for (MemoryRead& memory : report.read)
        file.targets.push_back(
            dfulib::DfuTarget{memory.alternate, true, TargetName(memory.name), std::move(memory.elements)});
    bool built = true;
    try {
        *bytes = dfulib::BuildDfuFile(file);
    } catch (const std::invalid_argument& e) {
        *why = std::string("the read-out cannot be saved as a container: ") + e.what();
        built = false;
    }
    // Runs after a failed build as well, since the caller still builds its result line from the
    // report. The indexes match because the targets were pushed in the order of report.read.
    for (std::size_t i = 0; i < report.read.size(); ++i) report.read[i].elements = std::move(file.targets[i].elements);
    return built;
}

}  // namespace

int RunRead(CommandContext& context) {
    const Options& options = context.options;
    std::string why;
    if (!CheckNewFile(options.outputPath, &why)) {
        context.console.Error("kvx-flash: " + why + "; nothing was read");
        return ExitStatus(RunEnd::Refusal());
    }
    int status = 0;
    const std::optional<Candidate> device = ChooseOne(context, &status);
    if (!device) return status;
    if (options.alternate && device->info) {
        std::string has;
        for (const dfulib::AlternateInfo& alt : device->info->alternates)
            has += (has.empty() ? "" : ", ") + std::to_string(alt.alternate);
        if (std::none_of(device->info->alternates.begin(), device->info->alternates.end(),
                         [&](const dfulib::AlternateInfo& alt) { return alt.alternate == *options.alternate; })) {
            context.console.Error("kvx-flash: the device at " + device->parts.location + " " +
                                  HasNoAlternate(*options.alternate) + " (it has " + has + "); nothing was read");
            return ExitStatus(RunEnd::Refusal());
        }
    }
    DeviceJob job = JobFor(*device);
    job.work = ReadWork{options.alternate, {options.rangeAddress, options.rangeLength}};
    DeviceReport report = DeviceTask(context, job).Run();
    std::vector<std::uint8_t> bytes;
    RunEnd end;
    // The file is written only if the container was built, so why holds the sentence of the one
    // step that failed.
    if (report.result == DeviceResult::Ok &&
        !(Container(*device, report, &bytes, &why) &&
          WriteNewFile(options.outputPath, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                       &why))) {
        report.result = DeviceResult::Failed;
        report.error = why;
        end.recordLost = true;
    }
    std::string line = ResultLine(report);
    if (report.result == DeviceResult::Ok) line += "; saved in " + options.outputPath;
    context.console.Result(job.path, line);
    // Added after a failed save has changed report.result, so the exit status counts that failure
    // too.
    end.Add(report);
    return ExitStatus(end);
}

}  // namespace kvxflash
