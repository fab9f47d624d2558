#include "cli/report_json.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "dfulib/reason_format.h"
#include "kvx_version.h"

namespace kvxflash {
namespace {

using json = nlohmann::ordered_json;

// An empty text becomes null, so a script can test for a missing reason without comparing strings.
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json ImageJson(const ImageReport& i) {
    return json{{"file", i.file},
                {"image", i.target},
                {"alternate", i.alternate},
                {"bytes", i.bytes},
                {"erased", i.erased},
                {"written", i.written},
                {"sectors_erased", i.SectorsErased()},
                {"sectors_unchanged", i.erase.sectorsSkipped},
                {"sectors_blank", i.SectorsBlank()},
                {"sectors_rewritten", i.write.sectorsRewritten},
                {"sectors_not_erasable", i.erase.sectorsNotErasable},
                {"bytes_written", i.write.bytesWritten},
                {"bytes_unchanged", i.write.bytesSkipped},
                {"bytes_verified", i.write.bytesVerified},
                {"unverified_reason", TextOrNull(i.write.unverified)},
                {"partition", TextOrNull(i.partition)},
                {"manifestation", TextOrNull(ManifestationText(i.write.manifestation))}};
}

// A unit switched into DFU mode first: where it ran its application.
json SwitchedJson(const DeviceReport& d) {
    if (!d.switched) return nullptr;
    return json{{"path", d.switched->fromPath},
                {"vid", dfulib::Printf("%04x", d.switched->vid)},
                {"pid", dfulib::Printf("%04x", d.switched->pid)},
                {"ms", d.switched->ms}};
}

// What both records say of how the unit ended up: started or not, and what
// it came back as.
void AddEnding(json& record, const DeviceReport& d) {
    record["started"] = d.started;
    record["came_back_as"] = TextOrNull(d.cameBackAs);
    record["switched_from"] = SwitchedJson(d);
}

// The device's figures, appended in the order both records give them; the
// report has always said "unchanged" where the log says "skipped".
void AddFigures(json& record, const DeviceReport& d, const std::string& unchanged) {
    record["bytes"] = d.Bytes();
    record["bytes_written"] = d.BytesWritten();
    record["bytes_" + unchanged] = d.BytesSkipped();
    record["bytes_verified"] = d.BytesVerified();
    record["sectors_erased"] = d.SectorsErased();
    record["sectors_" + unchanged] = d.SectorsSkipped();
    record["sectors_blank"] = d.SectorsBlank();
    record["sectors_rewritten"] = d.SectorsRewritten();
    record["verified"] = d.verified;
}

json DeviceJson(const DeviceReport& d) {
    json files = json::array();
    for (const ImageReport& image : d.images) files.push_back(ImageJson(image));
    json device{{"command", d.compareOnly ? "verify" : "write"},
                {"path", d.path},
                {"location", d.location},
                {"vid", dfulib::Printf("%04x", d.vid)},
                {"pid", dfulib::Printf("%04x", d.pid)},
                {"serial", d.serial},
                {"result", ResultWord(d.result)},
                {"error", TextOrNull(d.error)},
                {"seconds", d.seconds}};
    AddFigures(device, d, "unchanged");
    device["unverified_reason"] = TextOrNull(d.Unverified());
    AddEnding(device, d);
    device["files"] = files;
    return device;
}

}  // namespace

std::string ReportJson(const std::vector<DeviceReport>& devices, const RunFacts& run) {
    // Made as an array from the start: a default json is null, so a run with no device would
    // otherwise give null instead of [].
    json list = json::array();
    for (const DeviceReport& d : devices) list.push_back(DeviceJson(d));
    // finished and exit_status both come from run.exitStatus, so they cannot disagree; a status of
    // 0 still counts as finished, because has_value() is tested and not the number.
    const json report{{"program", "kvx-flash"},
                      {"version", kvx::kVersion},
                      {"verify", run.verify},
                      {"finished", run.exitStatus.has_value()},
                      {"exit_status", run.exitStatus ? json(*run.exitStatus) : json(nullptr)},
                      {"interrupted", run.interrupted},
                      {"error", TextOrNull(run.error)},
                      {"devices", list}};
    // Device strings are bytes from USB, not always UTF-8: replaced, not refused.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
    // The calendar of <chrono> rather than gmtime_r, which Windows lacks.
    using namespace std::chrono;
    // floor rounds towards the past, where a cast would round towards zero, so ms - day is never
    // negative, even before 1970: -1 ms falls on day -1 and gives 1969-12-31T23:59:59.999Z.
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    // Splits the time since midnight: 54606123 ms gives 15 h, 10 min, 6 s and 123 ms.
    const hh_mm_ss clock(ms - day);
    return dfulib::Printf("%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                          static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
}

std::string LogLineJson(const DeviceReport& d) {
    json files = json::array();
    for (const FileFacts& f : d.files) files.push_back(json{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    json line{{"start", IsoTime(d.startTime)},
              {"end", IsoTime(d.endTime)},
              {"program", "kvx-flash"},
              {"version", kvx::kVersion},
              {"command", d.compareOnly ? "verify" : "write"},
              {"location", d.location},
              {"serial", d.serial},
              {"vid", dfulib::Printf("%04x", d.vid)},
              {"pid", dfulib::Printf("%04x", d.pid)},
              {"dfu_version", d.bcdDFU ? json(dfulib::Printf("%04x", d.bcdDFU)) : json(nullptr)},
              {"path", d.path},
              {"files", files}};
    AddFigures(line, d, "skipped");
    line["result"] = ResultWord(d.result);
    line["reason"] = TextOrNull(d.result == DeviceResult::Unverified ? d.Unverified() : d.error);
    AddEnding(line, d);
    // A plain device's partitions: which file went where, and how the
    // device took it.
    if (d.partitions) {
        json partitions = json::array();
        for (const ImageReport& i : d.images)
            partitions.push_back(json{{"file", i.file},
                                      {"alternate", i.alternate},
                                      {"partition", i.partition},
                                      {"manifestation", TextOrNull(ManifestationText(i.write.manifestation))}});
        line["partitions"] = partitions;
    }
    // One line: dump() without indentation never breaks it.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kvxflash
