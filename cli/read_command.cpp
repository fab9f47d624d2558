#include "cli/read_command.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_job.h"
#include "cli/device_kind.h"
#include "cli/exit_status.h"
#include "cli/memory_entries.h"
#include "cli/report_file.h"
#include "cli/unit_switch.h"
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

namespace {

// The partition of a plain device that read's --alt names; nothing, with
// the sentence, when it names none (or, without --alt, the device has
// several).
std::optional<std::uint8_t> ChosenPartition(const Options& options, const run::PartitionDevice& device,
                                            const std::string& where, std::string* why) {
    const std::string has = PartitionList(device);
    if (!options.partition.empty()) {
        if (const run::Partition* named = PartitionNamed(device, options.partition)) return named->alternate;
    } else {
        for (const run::Partition& p : device.partitions)
            if ((options.alternate && p.alternate == *options.alternate) ||
                (!options.alternate && device.partitions.size() == 1))
                return p.alternate;
    }
    *why = !options.alternate && options.partition.empty()
               ? where + " is a plain DFU device with " + std::to_string(device.partitions.size()) +
                     " partitions (" + has + "): name one with --alt NAME or --alt N"
               : where + " has no partition " +
                     (options.alternate ? std::to_string(*options.alternate) : "named \"" + options.partition + "\"") +
                     " (it has " + has + ")";
    return std::nullopt;
}

// A plain device's partition, saved as a raw file as it arrives.
int ReadPartition(CommandContext& context, const Candidate& device, DeviceJob job,
                  const std::optional<SwitchFacts>& switched) {
    const Options& options = context.options;
    std::string why;
    const run::PartitionDevice partitions = PartitionsOf(device.path, *device.info);
    std::optional<std::uint8_t> alternate;
    if (options.rangeLength != (std::uint64_t{1} << 32) || options.rangeAddress != 0)
        why = "--range takes addresses, and the device at " + device.parts.location +
              " is a plain DFU device without them; it saves a whole partition";
    else
        alternate = ChosenPartition(options, partitions, "the device at " + device.parts.location, &why);
    if (!alternate) {
        context.console.Error("kvx-flash: " + why + "; nothing was read");
        return ExitStatus(RunEnd::Refusal());
    }
    std::shared_ptr<NewFile> file = NewFile::Create(options.outputPath, &why);
    if (!file) {
        context.console.Error("kvx-flash: " + why + "; nothing was read");
        RunEnd end;
        end.recordLost = true;
        return ExitStatus(end);
    }
    job.work = PartitionReadWork{partitions, *alternate, file};
    DeviceReport report = DeviceTask(context, std::move(job)).Run();
    report.switched = switched;
    RunEnd end;
    if (report.result == DeviceResult::Ok && !file->Commit(&why)) {
        report.result = DeviceResult::Failed;
        report.error = why;
        end.recordLost = true;
    }
    std::string line = ResultLine(report);
    if (report.result == DeviceResult::Ok) line += "; saved in " + options.outputPath;
    context.console.Result(report.path, line);
    end.Add(report);
    return ExitStatus(end);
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
    std::optional<Candidate> device = ChooseOne(context, &status);
    if (!device) return status;
    std::optional<SwitchFacts> switched;
    if (device->info && KindOf(*device->info) == DeviceKind::Runtime) {
        Switched unit = SwitchToDfuMode(context, device->path, device->info->serial);
        switched = unit.facts;
        if (!unit.dfuMode) {
            context.console.Result(device->path, DeviceLabel(device->parts.location, device->info->serial) + " " +
                                                     ResultWord(unit.result) + ": " + unit.error + "; nothing was read");
            RunEnd end;
            end.touched = true;
            end.Add(unit.result);
            return ExitStatus(end);
        }
        device = std::move(unit.dfuMode);
    }
    DeviceJob job = JobFor(*device);
    if (device->info && KindOf(*device->info) == DeviceKind::Plain)
        return ReadPartition(context, *device, std::move(job), switched);
    if (!options.partition.empty()) {
        context.console.Error("kvx-flash: --alt " + options.partition + " names a partition; the device at " +
                              device->parts.location +
                              " speaks the extended protocol: give its memory's alternate setting as a number; "
                              "nothing was read");
        return ExitStatus(RunEnd::Refusal());
    }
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
    job.work = ReadWork{options.alternate, {options.rangeAddress, options.rangeLength}};
    DeviceReport report = DeviceTask(context, job).Run();
    report.switched = switched;
    std::vector<std::uint8_t> bytes;
    RunEnd end;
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
    end.Add(report);
    return ExitStatus(end);
}

}  // namespace kvxflash
