// Launching, watching and stopping erase and write passes.
//
// A launch is refused, before any thread starts, with:
//   kResultBadParameter   a null argument; a DeviceLink without its NUL in
//                         264 bytes; an Operation other than 3 (erase) or 4
//                         (write); an unknown image; an image not filtered
//                         for that operation or whose plan is unusable (the
//                         diagnostic line says why); no USB backend; a
//                         device link that names no present DFU interface;
//   kResultAlreadyRunning another pass on the same device has not ended;
//   kResultThreadProblem  no thread could be made, or operation handles are
//                         exhausted (handles are never reused).
// The launched pass works on a copy of the image's plan, so the window may
// release the image at any time.
#include <cstring>
#include <system_error>

#include "dfulib/device_state.h"
#include "dfulib/library.h"
#include "dfulib/operation_engine.h"
#include "dfulib/usb_backend.h"

namespace dfulib {
namespace {

void Forward(const Library& library, Operation& op) {
    for (const std::string& line : op.TakeDiagnostics()) library.Diagnose(line);
}

}  // namespace

DfuResult Library::DFUPRT_LaunchOperation(OperationContext* pContext, OperationHandle* phOperation) {
    if (!pContext || !phOperation) return kResultBadParameter;
    const OperationContext launched = *pContext;
    if (!std::memchr(launched.DeviceLink, 0, sizeof launched.DeviceLink)) {
        Diagnose("the device link does not end within 264 bytes");
        return kResultBadParameter;
    }
    if (launched.Operation != kOperationErase && launched.Operation != kOperationUpgrade) {
        Diagnose("operation " + std::to_string(launched.Operation) + " cannot be launched");
        return kResultBadParameter;
    }
    std::optional<Image> image = images().Copy(launched.Image);
    if (!image) {
        Diagnose("no image with handle " + std::to_string(launched.Image));
        return kResultBadParameter;
    }
    if (std::string problem = PlanProblem(image->plan, launched.Operation); !problem.empty()) {
        Diagnose(problem);
        return kResultBadParameter;
    }
    const std::string link = launched.DeviceLink;
    if (!devices_->backend) return kResultBadParameter;
    bool present = false;
    for (const PresentInterface& found : devices_->backend->ListInterfaces())
        present = present || (found.kind == InterfaceKind::Dfu && SameInterfacePath(found.path, link));
    if (!present) {
        Diagnose("no DFU interface " + link + " is present");
        return kResultBadParameter;
    }

    std::lock_guard lock(devices_->mutex);
    for (const auto& [handle, op] : devices_->operations)
        if (SameInterfacePath(op->deviceLink(), link) && !op->Ended()) return kResultAlreadyRunning;
    OperationHandle handle = 0;
    if (devices_->operationsMade >= 0x00FFFFFFu) return kResultThreadProblem;
    handle = kOperationHandleTag | ++devices_->operationsMade;
    auto op = std::make_shared<Operation>(launched, std::move(image->plan), devices_->backend);
    try {
        op->Start();
    } catch (const std::system_error& e) {
        Diagnose(std::string("cannot start the pass: ") + e.what());
        return kResultThreadProblem;
    }
    devices_->operations.emplace(handle, std::move(op));
    *phOperation = handle;
    return kResultOk;
}

DfuResult Library::DFUPRT_GetOperationStatus(OperationHandle hOperation, OperationContext* pContext) {
    if (!pContext) return kResultBadParameter;
    std::shared_ptr<Operation> op;
    {
        std::lock_guard lock(devices_->mutex);
        auto it = devices_->operations.find(hOperation);
        if (it == devices_->operations.end()) return kResultBadParameter;
        op = it->second;
    }
    *pContext = op->Record();
    Forward(*this, *op);
    return kResultOk;
}

DfuResult Library::DFUPRT_StopOperation(OperationHandle hOperation, OperationContext* pContext) {
    std::shared_ptr<Operation> op;
    {
        std::lock_guard lock(devices_->mutex);
        auto it = devices_->operations.find(hOperation);
        if (it == devices_->operations.end()) return kResultBadParameter;
        op = std::move(it->second);
        devices_->operations.erase(it);
    }
    op->Stop();
    if (pContext) *pContext = op->Record();
    Forward(*this, *op);
    return kResultOk;
}

}  // namespace dfulib
