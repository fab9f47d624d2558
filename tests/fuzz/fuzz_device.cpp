// A hostile device: its descriptors, layout strings, status answers and
// uploaded bytes come from the fuzzer (device_script.h). The host discovers
// it as the window and the command line do, then runs an erase pass, a
// write pass with read-back and a read-out against it. Nothing it sends may crash the
// host, hang a pass, or make the host send more than the backend carries.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "dfulib/device_info.h"
#include "dfulib/library.h"
#include "plan_invariants.h"
#include "scripted_backend.h"

namespace {

using namespace dfulib;

// Polls until the pass is done or failed, as the window's timer does.
// `atEnd` sees the last record before the pass is stopped.
void Finish(Library& library, OperationHandle handle,
            const std::function<void(const OperationContext&)>& atEnd = {}) {
    OperationContext ctx{};
    for (;;) {
        fuzz::Require(library.DFUPRT_GetOperationStatus(handle, &ctx) == kResultOk);
        if (ctx.ErrorCode != kResultOk) {
            fuzz::Require(library.LastFailure().kind != FailureKind::None);
            fuzz::Require(!library.LastFailure().sentence.empty());
            break;
        }
        if (ctx.Percent == 100) break;
        fuzz::Require(ctx.Percent < 100);
        std::this_thread::yield();
    }
    if (atEnd) atEnd(ctx);
    fuzz::Require(library.DFUPRT_StopOperation(handle, &ctx) == kResultOk);
}

// A read-out of `length` bytes from `address`: what a finished upload pass
// hands back is exactly what it planned, whatever the device answered.
void RunRead(Library& library, const std::string& path, const MemoryMap& entry, std::uint32_t address,
             std::uint32_t length) {
    ImageHandle plan = 0;
    if (library.PlanRead(&entry, address, length, &plan, nullptr) != kResultOk || plan == 0) return;
    const std::uint32_t planned = library.DFUFILES_GetImageSize(plan);
    OperationContext record;
    fuzz::Require(FreshOperationContext(path, kOperationUpload, plan, &record));
    OperationHandle handle = 0;
    if (library.DFUPRT_LaunchOperation(&record, &handle) == kResultOk)
        Finish(library, handle, [&](const OperationContext& ctx) {
            if (ctx.Percent != 100) return;
            std::vector<ImageElement> read;
            fuzz::Require(library.TakeUpload(handle, &read) == kResultOk);
            std::uint64_t total = 0;
            for (const ImageElement& e : read) total += e.data.size();
            fuzz::Require(total == planned);
        });
    fuzz::Require(library.DFUFILES_DestroyImage(&plan) == kResultOk);
}

void RunPass(Library& library, const std::string& path, ImageHandle image, const MemoryMap& entry,
             std::uint32_t operation) {
    ImageHandle copy = 0;
    fuzz::Require(library.DFUFILES_DuplicateImage(image, &copy) == kResultOk);
    if (library.DFUFILES_FilterImageForOperation(copy, &entry, operation, 0) == kResultOk) {
        OperationContext record;
        fuzz::Require(FreshOperationContext(path, operation, copy, &record));
        OperationHandle handle = 0;
        if (library.DFUPRT_LaunchOperation(&record, &handle) == kResultOk) Finish(library, handle);
    }
    fuzz::Require(library.DFUFILES_DestroyImage(&copy) == kResultOk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto backend = std::make_shared<fuzz::ScriptedBackend>(std::span(data, size));
    const std::string path = backend->path();

    // What kvx-flash list reads.
    DeviceInfo info;
    Failure failure;
    if (!ReadDeviceInfo(*backend, path, &info, &failure)) fuzz::Require(!failure.sentence.empty());

    // What the window's discovery reads.
    Library library(backend);
    DeviceHandle device = 0;
    if (library.DFU_Open(path.c_str(), &device) != kResultOk) return 0;
    UsbDeviceDescriptor descriptor{};
    DfuFunctionalDescriptor dfu{};
    library.DFU_GetDeviceDescriptor(&device, &descriptor);
    library.DFU_GetDFUDescriptor(&device, nullptr, nullptr, &dfu);
    fuzz::Require(library.DFU_Close(&device) == kResultOk);
    MemoryMap* map = nullptr;
    std::uint32_t count = 0;
    if (library.DFUPRT_CreateMappingFromDevice(path.c_str(), &map, &count) != kResultOk) return 0;
    fuzz::Require(count > 0 && map[0].Name[sizeof map[0].Name - 1] == '\0');

    // An image at the start of the first writable sector of entry 0, long
    // enough for several blocks.
    const std::optional<std::vector<MemorySector>> sectors = library.sectorTables().Resolve(map[0]);
    fuzz::Require(sectors.has_value() && sectors->size() == map[0].SectorCount);
    for (const MemorySector& s : *sectors) {
        if ((s.TypeFlags & kSectorWritable) == 0) continue;
        std::vector<std::uint8_t> bytes(backend->imageLength());
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
        ImageHandle image =
            library.images().Add(Image{map[0].Reserved0, false, "", {{s.StartAddress, std::move(bytes)}}, {}});
        RunPass(library, path, image, map[0], kOperationErase);
        RunPass(library, path, image, map[0], kOperationUpgrade);
        RunRead(library, path, map[0], s.StartAddress, static_cast<std::uint32_t>(backend->imageLength()));
        fuzz::Require(library.DFUFILES_DestroyImage(&image) == kResultOk);
        break;
    }
    fuzz::Require(library.DFUPRT_DestroyMapping(&map) == kResultOk);
    return 0;
}
