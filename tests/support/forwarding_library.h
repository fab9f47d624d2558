// The real library (or any other) behind a log: every call is passed on
// unchanged and noted by name, launches keep a copy of their record, and
// image releases keep the handle and whether the library knew it. A release
// the library refuses is a double or stale release.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dfulib/dfu_library_api.h"

// Sits between the code under test and a DfuLibraryApi, handing each call's arguments to the
// target and giving the target's result back. Most overrides go through Log, which adds the call's
// name to a shared history that tests read directly or search with LastIndexOf. Launches, image
// releases, status calls, stops and summaries do extra work around the forwarded call, either
// recording data or running a hook the test has set. Nothing resets the records, so they build up
// over the object's lifetime.
class ForwardingLibrary : public dfulib::DfuLibraryApi {
public:
    using DfuResult = dfulib::DfuResult;

    explicit ForwardingLibrary(dfulib::DfuLibraryApi& target) : target_(target) {}

    // Names in the order they were noted, whatever the result: a refused call is listed just like
    // an accepted one.
    std::vector<std::string> calls;
    std::vector<dfulib::OperationContext> launched;
    std::vector<dfulib::ImageHandle> destroyed;  // accepted releases, in order
    // Counts each release whose result is anything but kResultOk.
    int refusedReleases = 0;
    // Runs before each stop is passed on: the moment the window still shows
    // the pass's last progress.
    std::function<void()> beforeStop;
    // Runs after each status call is answered: the moment between what the
    // library said and what its caller makes of it.
    std::function<void()> afterStatus;
    // Sees each summary the library hands back and may change it: the
    // library then reports what a simulated device cannot bring about.
    std::function<void(dfulib::PassSummary&)> onSummary;

    // Finds the most recent call by exact name, so a test can compare the positions of two calls.
    std::size_t LastIndexOf(const std::string& call) const {
        // The test reads i before lowering it: with three entries the body sees 2, 1, 0, and with
        // none it never runs. A plain i >= 0 would always hold for an unsigned index.
        for (std::size_t i = calls.size(); i-- > 0;)
            if (calls[i] == call) return i;
        // npos is the largest size_t, so a name that was never called compares as later than any
        // real index. Check for npos before relying on an order.
        return std::string::npos;
    }

    DfuResult DFU_Open(const char* p, dfulib::DeviceHandle* h) override {
        return Log("DFU_Open", target_.DFU_Open(p, h));
    }
    DfuResult DFU_GetDeviceDescriptor(dfulib::DeviceHandle* h, dfulib::UsbDeviceDescriptor* d) override {
        return Log("DFU_GetDeviceDescriptor", target_.DFU_GetDeviceDescriptor(h, d));
    }
    DfuResult DFU_GetDFUDescriptor(dfulib::DeviceHandle* h, std::uint32_t* i, std::uint32_t* a,
                                   dfulib::DfuFunctionalDescriptor* d) override {
        return Log("DFU_GetDFUDescriptor", target_.DFU_GetDFUDescriptor(h, i, a, d));
    }
    DfuResult DFU_Close(dfulib::DeviceHandle* h) override { return Log("DFU_Close", target_.DFU_Close(h)); }
    DfuResult DFUPRT_CreateMappingFromDevice(const char* p, dfulib::MemoryMap** m, std::uint32_t* n) override {
        return Log("DFUPRT_CreateMappingFromDevice", target_.DFUPRT_CreateMappingFromDevice(p, m, n));
    }
    DfuResult DFUPRT_DestroyMapping(dfulib::MemoryMap** m) override {
        return Log("DFUPRT_DestroyMapping", target_.DFUPRT_DestroyMapping(m));
    }
    DfuResult DFUPRT_LaunchOperation(dfulib::OperationContext* c, dfulib::OperationHandle* h) override {
        // Copied before the target sees the record, so the entry shows what the caller asked for,
        // even if the launch is then refused. c must not be null here.
        launched.push_back(*c);
        return Log("DFUPRT_LaunchOperation", target_.DFUPRT_LaunchOperation(c, h));
    }
    DfuResult DFUPRT_GetOperationStatus(dfulib::OperationHandle h, dfulib::OperationContext* c) override {
        // The result is held in a local so that the hook runs after the answer, with the name
        // already in calls, yet before the caller gets it.
        const DfuResult result = Log("DFUPRT_GetOperationStatus", target_.DFUPRT_GetOperationStatus(h, c));
        if (afterStatus) afterStatus();
        return result;
    }
    DfuResult DFUPRT_StopOperation(dfulib::OperationHandle h, dfulib::OperationContext* c) override {
        // At this point the target has not had the stop and calls does not list it yet. The check
        // is needed because calling an empty std::function throws.
        if (beforeStop) beforeStop();
        return Log("DFUPRT_StopOperation", target_.DFUPRT_StopOperation(h, c));
    }
    DfuResult DFUFILES_OpenExistingDFUFile(const char* p, dfulib::FileHandle* f, std::uint16_t* v,
                                           std::uint16_t* i, std::uint16_t* b, std::uint8_t* n) override {
        return Log("DFUFILES_OpenExistingDFUFile", target_.DFUFILES_OpenExistingDFUFile(p, f, v, i, b, n));
    }
    DfuResult DFUFILES_ReadImageFromDFUFile(dfulib::FileHandle f, std::uint32_t i, dfulib::ImageHandle* h) override {
        return Log("DFUFILES_ReadImageFromDFUFile", target_.DFUFILES_ReadImageFromDFUFile(f, i, h));
    }
    DfuResult DFUFILES_GetImageAlternate(dfulib::ImageHandle h, std::uint8_t* a) override {
        return Log("DFUFILES_GetImageAlternate", target_.DFUFILES_GetImageAlternate(h, a));
    }
    DfuResult DFUFILES_CloseDFUFile(dfulib::FileHandle f) override {
        return Log("DFUFILES_CloseDFUFile", target_.DFUFILES_CloseDFUFile(f));
    }
    DfuResult DFUFILES_DuplicateImage(dfulib::ImageHandle s, dfulib::ImageHandle* c) override {
        return Log("DFUFILES_DuplicateImage", target_.DFUFILES_DuplicateImage(s, c));
    }
    DfuResult DFUFILES_FilterImageForOperation(dfulib::ImageHandle h, const dfulib::MemoryMap* e, std::uint32_t o,
                                               std::uint32_t f) override {
        return Log("DFUFILES_FilterImageForOperation", target_.DFUFILES_FilterImageForOperation(h, e, o, f));
    }
    std::uint32_t DFUFILES_GetImageSize(dfulib::ImageHandle h) override {
        // This returns a size, not a DfuResult, so it cannot go through Log; here the name is
        // noted before the call is forwarded.
        calls.push_back("DFUFILES_GetImageSize");
        return target_.DFUFILES_GetImageSize(h);
    }
    DfuResult DFUFILES_DestroyImage(dfulib::ImageHandle* h) override {
        // Taken before the call because the target gets a pointer to the handle and could change
        // it; destroyed must hold the value the caller passed in.
        const dfulib::ImageHandle handle = *h;
        const DfuResult result = Log("DFUFILES_DestroyImage", target_.DFUFILES_DestroyImage(h));
        if (result == dfulib::kResultOk)
            destroyed.push_back(handle);
        else
            ++refusedReleases;
        return result;
    }

    DfuResult DFUPRT_EndAfterRequest(dfulib::OperationHandle h, bool* e) override {
        return Log("DFUPRT_EndAfterRequest", target_.DFUPRT_EndAfterRequest(h, e));
    }
    DfuResult GetPassSummary(dfulib::OperationHandle h, dfulib::PassSummary* s) override {
        const DfuResult r = target_.GetPassSummary(h, s);
        // The hook edits the caller's own record in place, and only after a successful call with
        // somewhere to write. It runs before the name is noted.
        if (r == dfulib::kResultOk && s && onSummary) onSummary(*s);
        return Log("GetPassSummary", r);
    }
    DfuResult MergeImage(dfulib::ImageHandle into, dfulib::ImageHandle from) override {
        return Log("MergeImage", target_.MergeImage(into, from));
    }
    DfuResult ExcludeSectors(dfulib::ImageHandle h, const std::uint32_t* a, std::uint32_t n) override {
        return Log("ExcludeSectors", target_.ExcludeSectors(h, a, n));
    }
    // The target works from the summary passed in here, so changes made by onSummary count if the
    // caller hands that same summary back.
    DfuResult MarkBlankSectors(dfulib::ImageHandle h, const dfulib::PassSummary& erase) override {
        return Log("MarkBlankSectors", target_.MarkBlankSectors(h, erase));
    }
    DfuResult PlanRead(const dfulib::MemoryMap* e, std::uint32_t a, std::uint64_t n, dfulib::ImageHandle* h,
                       std::string* left) override {
        return Log("PlanRead", target_.PlanRead(e, a, n, h, left));
    }
    DfuResult TakeUpload(dfulib::OperationHandle h, std::vector<dfulib::ImageElement>* out) override {
        return Log("TakeUpload", target_.TakeUpload(h, out));
    }
    // Not noted in calls: a test looking for this name finds nothing.
    dfulib::Failure LastFailure() const override { return target_.LastFailure(); }

private:
    // The forwarded call is an argument, so it has finished before this body runs. A name is
    // therefore noted on return, and not at all if the target throws.
    DfuResult Log(const char* name, DfuResult result) {
        calls.emplace_back(name);
        return result;
    }

    // Held by reference and not owned, so the target must outlive this object.
    dfulib::DfuLibraryApi& target_;
};
