#include "cli/report_json.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "dfulib/reason_format.h"
#include "kvx_version.h"

namespace kvxflash {
namespace {

using json = nlohmann::ordered_json;

json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json ImageJson(const ImageReport& i) {
    return json{{"file", i.file},
                {"image", i.target},
                {"alternate", i.alternate},
                {"bytes", i.bytes},
                {"erased", i.erased},
                {"written", i.written},
                {"sectors_erased", i.erase.sectorsErased},
                {"sectors_unchanged", i.erase.sectorsSkipped},
                {"sectors_not_erasable", i.erase.sectorsNotErasable},
                {"bytes_written", i.write.bytesWritten},
                {"bytes_unchanged", i.write.bytesSkipped},
                {"bytes_verified", i.write.bytesVerified},
                {"unverified_reason", TextOrNull(i.write.unverified)}};
}

json DeviceJson(const DeviceReport& d) {
    json files = json::array();
    for (const ImageReport& image : d.images) files.push_back(ImageJson(image));
    return json{{"path", d.path},
                {"location", d.location},
                {"vid", dfulib::Printf("%04x", d.vid)},
                {"pid", dfulib::Printf("%04x", d.pid)},
                {"serial", d.serial},
                {"result", ResultWord(d.result)},
                {"error", TextOrNull(d.error)},
                {"seconds", d.seconds},
                {"bytes", d.Bytes()},
                {"bytes_written", d.BytesWritten()},
                {"bytes_unchanged", d.BytesSkipped()},
                {"bytes_verified", d.BytesVerified()},
                {"sectors_erased", d.SectorsErased()},
                {"sectors_unchanged", d.SectorsSkipped()},
                {"verified", d.Verified()},
                {"unverified_reason", TextOrNull(d.Unverified())},
                {"files", files}};
}

}  // namespace

std::string ReportJson(const std::vector<DeviceReport>& devices, const RunFacts& run) {
    json list = json::array();
    for (const DeviceReport& d : devices) list.push_back(DeviceJson(d));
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

bool WriteReportFile(const std::string& path, const std::string& text, std::string* why) {
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
            *why = "cannot write the report " + temporary + ": " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *why = "cannot write the report " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace kvxflash
