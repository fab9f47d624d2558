#include "cli/device_report.h"

#include "dfulib/reason_format.h"

namespace kvxflash {

const char* ResultWord(DeviceResult result) {
    switch (result) {
    case DeviceResult::Ok: return "ok";
    case DeviceResult::Unverified: return "unverified";
    case DeviceResult::Failed: return "failed";
    case DeviceResult::Interrupted: return "interrupted";
    }
    // Reached only by a value outside the enumeration, which is then reported as a failure rather
    // than as a success.
    return "failed";
}

namespace {

template <typename F>
std::uint64_t Sum(const std::vector<ImageReport>& images, F field) {
    // The total is 64 bits wide although an image's own size is 32, so two images of 0x80000000
    // bytes give 0x100000000 and not 0. No images give 0.
    std::uint64_t total = 0;
    for (const ImageReport& image : images) total += field(image);
    return total;
}

}  // namespace

std::uint64_t DeviceReport::Bytes() const {
    return Sum(images, [](const ImageReport& i) { return i.bytes; });
}
std::uint64_t DeviceReport::BytesWritten() const {
    return Sum(images, [](const ImageReport& i) { return i.write.bytesWritten; });
}
std::uint64_t DeviceReport::BytesSkipped() const {
    return Sum(images, [](const ImageReport& i) { return i.write.bytesSkipped; });
}
std::uint64_t DeviceReport::BytesVerified() const {
    if (compareOnly) return result == DeviceResult::Ok ? Bytes() : 0;
    return Sum(images, [](const ImageReport& i) { return i.write.bytesVerified; });
}
std::uint32_t DeviceReport::SectorsErased() const {
    return static_cast<std::uint32_t>(Sum(images, [](const ImageReport& i) { return i.SectorsErased(); }));
}
std::uint32_t DeviceReport::SectorsBlank() const {
    return static_cast<std::uint32_t>(Sum(images, [](const ImageReport& i) { return i.SectorsBlank(); }));
}
std::uint32_t DeviceReport::SectorsRewritten() const {
    return static_cast<std::uint32_t>(Sum(images, [](const ImageReport& i) { return i.write.sectorsRewritten; }));
}
std::uint32_t DeviceReport::SectorsSkipped() const {
    return static_cast<std::uint32_t>(Sum(images, [](const ImageReport& i) { return i.erase.sectorsSkipped; }));
}

std::string DeviceReport::Unverified() const {
    // The first reason in image order wins; reasons of later images are not shown.
    for (const ImageReport& image : images)
        if (!image.write.unverified.empty()) return image.write.unverified;
    return {};
}

std::uint64_t DeviceReport::BytesRead() const {
    std::uint64_t total = partitionBytesRead;
    for (const MemoryRead& memory : read)
        for (const dfulib::ImageElement& element : memory.elements) total += element.data.size();
    return total;
}

std::string ManifestationText(dfulib::Manifestation manifestation) {
    switch (manifestation) {
    case dfulib::Manifestation::None: return {};
    case dfulib::Manifestation::Stayed: return "manifested";
    case dfulib::Manifestation::AfterReset: return "manifested at a USB reset";
    case dfulib::Manifestation::LeftBus: return "manifested, left by itself";
    }
    return {};
}

std::string DeviceLabel(const std::string& location, const std::string& serial) {
    return location + " " + (serial.empty() ? "-" : serial);
}

std::string ByteFigures(std::uint64_t written, std::uint64_t unchanged, std::uint64_t verified) {
    return std::to_string(written) + " bytes written, " + std::to_string(unchanged) + " unchanged, " +
           std::to_string(verified) + " verified";
}

std::string SectorFigures(std::uint32_t erased, std::uint32_t unchanged, std::uint32_t blank,
                          std::uint32_t rewritten) {
    return std::to_string(erased) + " sectors erased" +
           (rewritten > 0 ? " (" + std::to_string(rewritten) + " rewritten after a refused write)" : std::string()) +
           ", " + std::to_string(unchanged) + " unchanged" +
           (blank > 0 ? ", " + std::to_string(blank) + " found blank" : std::string());
}

std::string RewriteFigure(std::uint32_t rewritten) {
    if (rewritten == 0) return {};
    return std::to_string(rewritten) + (rewritten == 1 ? " sector" : " sectors") +
           " erased and written again after a refused write";
}

std::string IdsText(std::uint16_t vid, std::uint16_t pid) { return dfulib::Printf("%04x:%04x", vid, pid); }

std::string NameDevice(std::string sentence, std::string_view path) {
    // An empty path would be found at every position, and as each replacement lengthens the
    // sentence by as much as the search advances, the loop below would never end.
    if (path.empty()) return sentence;
    constexpr std::string_view kName = "the device";
    // The search resumes after the inserted words, so they are not searched again and a path that
    // occurs in them cannot loop.
    for (std::size_t at = sentence.find(path); at != std::string::npos; at = sentence.find(path, at + kName.size()))
        sentence.replace(at, path.size(), kName);
    return sentence;
}

std::string ResultLine(const DeviceReport& r) {
    std::string line = DeviceLabel(r.location, r.serial) + dfulib::Printf(" %s %.1f s", ResultWord(r.result), r.seconds);
    // A plain device's partitions have no sectors to count.
    const std::string figures =
        ByteFigures(r.BytesWritten(), r.BytesSkipped(), r.BytesVerified()) +
        (r.partitions ? std::string()
                      : "; " + SectorFigures(r.SectorsErased(), r.SectorsSkipped(), r.SectorsBlank(), r.SectorsRewritten()));
    switch (r.result) {
    case DeviceResult::Ok:
        if (r.readOut) {
            if (r.partitions) {
                // Where the data ends is what the device said, and a person
                // restoring a unit needs to know how sure that is.
                line += dfulib::Printf(": %llu bytes read (%s)", static_cast<unsigned long long>(r.BytesRead()),
                                       r.readEnd.c_str());
                break;
            }
            line += dfulib::Printf(": %llu bytes read from %zu %s", static_cast<unsigned long long>(r.BytesRead()),
                                   r.read.size(), r.read.size() == 1 ? "memory" : "memories");
            for (const std::string& left : r.leftOut) line += "; left out: " + left;
            break;
        }
        if (r.compareOnly) {
            line += dfulib::Printf(": %llu bytes compared, all equal", static_cast<unsigned long long>(r.Bytes()));
            break;
        }
        line += ": " + figures;
        if (r.started) line += "; started";
        if (!r.verified && !r.Unverified().empty()) line += " (" + r.Unverified() + ")";
        break;
    case DeviceResult::Unverified:
        line += ": " + figures + "; not verified: " + r.Unverified();
        // A device that leaves DFU mode to manifest starts doing so.
        if (r.started) line += "; started";
        break;
    case DeviceResult::Failed:
        line += ": " + NameDevice(r.error, r.path);
        break;
    case DeviceResult::Interrupted:
        line += ": " + NameDevice(r.error, r.path) + (r.readOut ? "; nothing was saved" : "; done so far: " + figures);
        break;
    }
    if (r.switched)
        line += dfulib::Printf("; switched into DFU mode from %s in %.1f s", IdsText(r.switched->vid, r.switched->pid).c_str(),
                               static_cast<double>(r.switched->ms) / 1000.0);
    return line;
}

}  // namespace kvxflash
