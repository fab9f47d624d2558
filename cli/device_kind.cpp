#include "cli/device_kind.h"

#include "dfulib/ascii_text.h"
#include "dfulib/usb_descriptors.h"

namespace kvxflash {

DeviceKind KindOf(const dfulib::DeviceInfo& info) {
    if (info.dfu.mode == dfulib::DfuMode::Runtime) return DeviceKind::Runtime;
    return dfulib::SpeaksExtendedDfu(info.dfu.functional.bcdDFUVersion) ? DeviceKind::Extended : DeviceKind::Plain;
}

run::PartitionDevice PartitionsOf(const std::string& path, const dfulib::DeviceInfo& info) {
    run::PartitionDevice device;
    device.path = path;
    device.attributes = info.dfu.functional.bmAttributes;
    for (const dfulib::AlternateInfo& alt : info.alternates) device.partitions.push_back({alt.alternate, alt.layoutText});
    return device;
}

const run::Partition* PartitionNamed(const run::PartitionDevice& device, const std::string& name) {
    for (const run::Partition& p : device.partitions)
        if (p.name == name) return &p;
    for (const run::Partition& p : device.partitions)
        if (ascii::Trim(p.name) == ascii::Trim(name)) return &p;
    return nullptr;
}

std::string PartitionList(const run::PartitionDevice& device) {
    std::string list;
    for (const run::Partition& p : device.partitions)
        list += (list.empty() ? "" : ", ") + std::to_string(p.alternate) + " " + p.name;
    return list;
}

}  // namespace kvxflash
