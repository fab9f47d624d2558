// The container reader on arbitrary bytes, then the pass filter on whatever
// it accepts. The input is tried as it is and once more with a correct CRC,
// so the fuzzer gets past the checksum into the structure.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dfulib/crc32.h"
#include "dfulib/dfu_file.h"
#include "dfulib/image_filter.h"
#include "dfulib/memory_layout.h"
#include "plan_invariants.h"

namespace {

using namespace dfulib;

const std::vector<MemorySector>& Map() {
    static const std::vector<MemorySector> sectors = [] {
        MemoryLayout layout;
        std::string why;
        fuzz::Require(ParseMemoryLayout(
            "@Flash/0x08000000/04*016Kg,01*064Kg,07*128Kg/0x00000000/4*1Kg,2*1Ka/0x1FFF0000/2*1Ke", &layout, &why));
        return layout.sectors;
    }();
    return sectors;
}

void Check(std::span<const std::uint8_t> bytes) {
    DfuFile file;
    std::string why;
    DfuFileFacts facts;
    if (!ParseDfuFile(bytes, &file, &why, &facts)) {
        fuzz::Require(!why.empty());
        return;
    }
    fuzz::Require(!file.targets.empty() && facts.fileSize == bytes.size());

    // What was read can be written again and reads back the same.
    DfuFile again;
    fuzz::Require(CheckDfuFile(file).empty());
    fuzz::Require(ParseDfuFile(BuildDfuFile(file), &again, &why));
    fuzz::Require(again.targets.size() == file.targets.size());
    for (std::size_t t = 0; t < file.targets.size(); ++t) {
        const DfuTarget& a = file.targets[t];
        const DfuTarget& b = again.targets[t];
        fuzz::Require(a.alternate == b.alternate && a.named == b.named && a.name == b.name);
        fuzz::Require(a.elements.size() == b.elements.size());
        for (std::size_t e = 0; e < a.elements.size(); ++e) {
            fuzz::Require(a.elements[e].address == b.elements[e].address && a.elements[e].data == b.elements[e].data);
        }
        for (const std::uint32_t operation : {kOperationErase, kOperationUpgrade}) {
            const ImagePlan plan = PlanPass(a.elements, Map(), operation, a.alternate, "Flash");
            fuzz::CheckPlan(plan, a.elements, Map(), operation);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    Check(bytes);
    if (size >= kDfuPrefixSize + kDfuSuffixSize) {
        std::vector<std::uint8_t> fixed(bytes.begin(), bytes.end());
        const std::uint32_t crc = DfuCrc(std::span(fixed).first(size - 4));
        for (std::size_t i = 0; i < 4; ++i) fixed[size - 4 + i] = static_cast<std::uint8_t>((crc >> (8 * i)) & 0xFFu);
        Check(fixed);
    }
    return 0;
}
