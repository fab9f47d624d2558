// Launching, watching and stopping passes (erase, write, compare, leave,
// upload, unprotect, detach, and the partition passes).
//
// A launch is refused, before any thread starts, with:
//   kResultBadParameter   a null argument; a DeviceLink without its NUL in
//                         264 bytes; an Operation other than 0 (detach), 2
//                         (upload), 3 (erase), 4 (write), 5 (compare), 6
//                         (leave), 7 (unprotect) or 8 to 11 (the partition
//                         passes); an unknown image; an image not filtered
//                         (planned) for that operation or whose plan is
//                         unusable (the diagnostic line says why); for
//                         unprotect and detach, which take no data, any
//                         Image but 0; no USB backend; a device link that
//                         names no present DFU-mode interface (for detach:
//                         no run-time one);
//   kResultAlreadyRunning another pass on the same device has not ended;
//   kResultThreadProblem  no thread could be made, or operation handles are
//                         exhausted (handles are never reused).
// The launched pass works on a copy of the image's plan, so the window may
// release the image at any time.
#include <cstring>
#include <system_error>

#include "dfulib/device_state.h"
#include "dfulib/library.h"
#include "dfulib/reason_format.h"
#include "dfulib/operation_engine.h"
#include "dfulib/usb_backend.h"

namespace dfulib {
namespace {

// Hands the pass's queued lines to the diagnostics; once the record shows
// the pass failed, its sentence becomes the caller's last failure.
void Forward(const Library& library, Operation& op, const OperationContext& record) {
    for (const std::string& line : op.TakeDiagnostics()) library.Diagnose(line);
    if (record.ErrorCode == kResultOk) return;
    Failure failure = op.Failed();
    if (failure.kind == FailureKind::None)
        failure = {FailureKind::Other, "the pass failed with result code 0x" + std::to_string(record.ErrorCode)};
    library.RememberFailure(std::move(failure));
}

}  // namespace

DfuResult Library::DFUPRT_LaunchOperation(OperationContext* pContext, OperationHandle* phOperation) {
    if (!pContext || !phOperation) return Refuse(kResultBadParameter, "DFUPRT_LaunchOperation: a null argument");
    const OperationContext launched = *pContext;
    if (!std::memchr(launched.DeviceLink, 0, sizeof launched.DeviceLink))
        return Refuse(kResultBadParameter, "the device link does not end within 264 bytes");
    if (launched.Operation != kOperationErase && launched.Operation != kOperationUpgrade &&
        launched.Operation != kOperationCompare && launched.Operation != kOperationLeave &&
        launched.Operation != kOperationUpload && launched.Operation != kOperationUnprotect &&
        launched.Operation != kOperationDetach && !IsPartitionPass(launched.Operation))
        return Refuse(kResultBadParameter, "operation " + std::to_string(launched.Operation) + " cannot be launched");
    std::optional<Image> image;
    if (launched.Operation == kOperationUnprotect || launched.Operation == kOperationDetach) {
        // They take no data: an image given with one would suggest otherwise.
        if (launched.Image != 0)
            return Refuse(kResultBadParameter, std::string("the ") +
                                                   (launched.Operation == kOperationDetach ? "detach" : "unprotect") +
                                                   " pass takes no image (Image must be 0)");
        image.emplace();
        image->plan.operation = launched.Operation;
        image->plan.alternate = 0;
    } else {
        image = images().Copy(launched.Image);
        if (!image) return ImageUnknown(launched.Image);
        if (std::string problem = PlanProblem(image->plan, launched.Operation); !problem.empty())
            return Refuse(kResultBadParameter, problem);
    }
    const std::string link = launched.DeviceLink;
    if (!devices_->backend) return Refuse(kResultBadParameter, "DFUPRT_LaunchOperation: no USB backend");
    // The detach pass is for a unit running its application; every other
    // pass for a device in DFU mode.
    const InterfaceKind kind = launched.Operation == kOperationDetach ? InterfaceKind::DfuRuntime : InterfaceKind::Dfu;
    bool present = false;
    for (const PresentInterface& found : devices_->backend->ListInterfaces())
        present = present || (found.kind == kind && SameInterfacePath(found.path, link));
    if (!present)
        return Refuse(kResultBadParameter,
                      std::string(kind == InterfaceKind::Dfu ? "no DFU-mode interface " : "no run-time DFU interface ") +
                          link + " is present",
                      FailureKind::Gone);

    std::unique_lock lock(devices_->mutex);
    for (const auto& [handle, op] : devices_->operations) {
        if (SameInterfacePath(op->deviceLink(), link) && !op->Ended()) {
            lock.unlock();
            return Refuse(kResultAlreadyRunning, "another pass is still running on " + link, FailureKind::Busy);
        }
    }
    if (devices_->operationsMade >= 0x00FFFFFFu) {
        lock.unlock();
        return Refuse(kResultThreadProblem, "no operation handles are left");
    }
    const OperationHandle handle = kOperationHandleTag | ++devices_->operationsMade;
    auto op = std::make_shared<Operation>(launched, std::move(image->plan), devices_->backend, passOptions_);
    try {
        op->Start();
    } catch (const std::system_error& e) {
        lock.unlock();
        return Refuse(kResultThreadProblem, std::string("cannot start the pass: ") + e.what());
    }
    devices_->operations.emplace(handle, std::move(op));
    *phOperation = handle;
    return kResultOk;
}

void Library::SetPassOptions(const PassOptions& options) {
    std::lock_guard lock(devices_->mutex);
    passOptions_ = options;
}

std::shared_ptr<Operation> Library::FindOperation(OperationHandle hOperation) const {
    std::lock_guard lock(devices_->mutex);
    auto it = devices_->operations.find(hOperation);
    return it == devices_->operations.end() ? nullptr : it->second;
}

DfuResult Library::OperationUnknown(OperationHandle hOperation) const {
    return Refuse(kResultBadParameter, Printf("no operation with handle 0x%08X (stopped already?)", hOperation));
}

DfuResult Library::GetPassSummary(OperationHandle hOperation, PassSummary* pSummary) {
    if (!pSummary) return Refuse(kResultBadParameter, "GetPassSummary: a null argument");
    const std::shared_ptr<Operation> op = FindOperation(hOperation);
    if (!op) return OperationUnknown(hOperation);
    *pSummary = op->Summary();
    return kResultOk;
}

DfuResult Library::TakeUpload(OperationHandle hOperation, std::vector<ImageElement>* pElements) {
    if (!pElements) return Refuse(kResultBadParameter, "TakeUpload: a null argument");
    const std::shared_ptr<Operation> op = FindOperation(hOperation);
    if (!op) return OperationUnknown(hOperation);
    const OperationContext record = op->Record();
    if (record.Operation != kOperationUpload || record.Percent < 100)
        return Refuse(kResultBadParameter, Printf("operation 0x%08X is not a finished upload pass", hOperation));
    *pElements = op->TakeUploaded();
    return kResultOk;
}

DfuResult Library::DFUPRT_GetOperationStatus(OperationHandle hOperation, OperationContext* pContext) {
    if (!pContext) return Refuse(kResultBadParameter, "DFUPRT_GetOperationStatus: a null argument");
    const std::shared_ptr<Operation> op = FindOperation(hOperation);
    if (!op) return OperationUnknown(hOperation);
    *pContext = op->Record();
    Forward(*this, *op, *pContext);
    return kResultOk;
}

DfuResult Library::DFUPRT_StopOperation(OperationHandle hOperation, OperationContext* pContext) {
    std::shared_ptr<Operation> op;
    {
        std::lock_guard lock(devices_->mutex);
        auto it = devices_->operations.find(hOperation);
        if (it != devices_->operations.end()) {
            op = std::move(it->second);
            devices_->operations.erase(it);
        }
    }
    if (!op) return OperationUnknown(hOperation);
    op->Stop();
    const OperationContext record = op->Record();
    if (pContext) *pContext = record;
    Forward(*this, *op, record);
    return kResultOk;
}

DfuResult Library::DFUPRT_EndAfterRequest(OperationHandle hOperation, bool* pEnded) {
    if (!pEnded) return Refuse(kResultBadParameter, "DFUPRT_EndAfterRequest: a null argument");
    const std::shared_ptr<Operation> op = FindOperation(hOperation);
    if (!op) return OperationUnknown(hOperation);
    op->EndAfterRequest();
    *pEnded = op->Ended();
    return kResultOk;
}

}  // namespace dfulib
