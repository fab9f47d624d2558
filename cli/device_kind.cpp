#include "cli/device_kind.h"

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

}  // namespace kvxflash
