#include "dfulib/operation_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "dfulib/usb_descriptors.h"

namespace dfulib {
namespace {

// DFU class requests.
constexpr std::uint8_t kDnload = 1;
constexpr std::uint8_t kGetStatus = 3;
constexpr std::uint8_t kClrStatus = 4;
constexpr std::uint8_t kAbort = 6;
constexpr std::uint8_t kToInterface = 0x21;    // class, interface, host to device
constexpr std::uint8_t kFromInterface = 0xA1;  // class, interface, device to host

constexpr std::uint8_t kCommandSetAddress = 0x21;
constexpr std::uint8_t kCommandErase = 0x41;
constexpr std::uint16_t kFirstDataBlock = 2;
constexpr std::uint16_t kExtendedVersion = 0x011A;

// Not a result code: the caller stopped the pass.
constexpr DfuResult kStopped = 0;

std::array<std::uint8_t, 5> Command(std::uint8_t command, std::uint32_t address) {
    return {command, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
}

// A stall outside an extended command, a time-out, a failed transfer and a
// device that went away all end the pass the same way.
DfuResult TransferFailure(UsbStatus) { return kResultUnexpected; }

std::string LinkText(const OperationContext& record) {
    const void* nul = std::memchr(record.DeviceLink, 0, sizeof record.DeviceLink);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - record.DeviceLink)
                                   : sizeof record.DeviceLink;
    return std::string(record.DeviceLink, length);
}

}  // namespace

// The protocol of one pass; every record change goes through Update.
class OperationPass {
public:
    explicit OperationPass(Operation& op) : op_(op), plan_(op.plan_) {}

    DfuResult Run() {
        if (DfuResult r = Begin(); r != kResultOk) return r;
        return plan_.operation == kOperationErase ? Erase() : Write();
    }

private:
    template <typename F>
    void Update(F&& f) {
        std::lock_guard lock(op_.mutex_);
        f(op_.record_);
    }
    void Step(std::uint32_t request) {
        Update([&](OperationContext& r) { r.Request = request; });
    }
    void Note(std::string line) {
        std::lock_guard lock(op_.mutex_);
        op_.diagnostics_.push_back(std::move(line));
    }
    bool Stopping() const { return op_.stop_.Raised(); }

    DfuResult Begin() {
        Step(kRequestOpen);
        if (Stopping()) return kStopped;
        if (UsbStatus s = op_.backend_->Open(op_.link_, &device_); s != UsbStatus::Ok) {
            Note("cannot open " + op_.link_ + ": " + UsbStatusText(s));
            return TransferFailure(s);
        }

        Step(kRequestGetDfuDescriptor);
        std::vector<std::uint8_t> config;
        if (UsbStatus s = device_->ReadConfigDescriptor(&config); s != UsbStatus::Ok) {
            Note(std::string("cannot read the configuration descriptor: ") + UsbStatusText(s));
            return TransferFailure(s);
        }
        DfuInterfaceInfo info;
        std::string why;
        if (!ParseDfuInterface(config, &info, &why)) {
            Note("bad descriptors: " + why);
            return kResultUnexpected;
        }
        interface_ = info.number;
        transferSize_ = info.functional.wTransferSize;
        Update([&](OperationContext& r) { r.TransferSize = transferSize_; });
        if (info.functional.bcdDFUVersion != kExtendedVersion) {
            Note("the device speaks DFU version " + std::to_string(info.functional.bcdDFUVersion) +
                 ", the erase and address commands need 0x011A");
            return kResultUnsupported;
        }
        if ((info.functional.bmAttributes & kAttrCanDnload) == 0) {
            Note("the device does not accept downloads (bitCanDnload clear)");
            return kResultUnsupported;
        }
        if (transferSize_ == 0) {
            Note("the device's wTransferSize is 0");
            return kResultUnexpected;
        }

        Step(kRequestSelectTarget);
        const bool known = std::any_of(info.alternates.begin(), info.alternates.end(),
                                       [&](const DfuAlternate& a) { return a.alternate == plan_.alternate; });
        if (!known) {
            Note("the device has no alternate setting " + std::to_string(plan_.alternate));
            return kResultBadParameter;
        }
        if (UsbStatus s = device_->ClaimInterface(interface_); s != UsbStatus::Ok) {
            Note("cannot claim interface " + std::to_string(interface_) + ": " + UsbStatusText(s));
            return TransferFailure(s);
        }
        if (UsbStatus s = device_->SetAltSetting(interface_, plan_.alternate); s != UsbStatus::Ok) {
            Note("cannot select alternate setting " + std::to_string(plan_.alternate) + ": " +
                 UsbStatusText(s));
            return TransferFailure(s);
        }
        return ToIdle();
    }

    // A device left mid-transfer or failed by an earlier pass is brought back
    // to dfuIDLE; three corrections are more than any sound device needs.
    DfuResult ToIdle() {
        for (int attempt = 0; attempt < 4; ++attempt) {
            DfuStatus status{};
            if (DfuResult r = GetStatus(&status); r != kResultOk) return r;
            switch (status.bState) {
            case kStateDfuIdle:
                return kResultOk;
            case kStateError:
                if (DfuResult r = Plain(kRequestClearStatus, kClrStatus); r != kResultOk) return r;
                break;
            case kStateDnloadIdle:
            case kStateUploadIdle:
                if (DfuResult r = Plain(kRequestAbort, kAbort); r != kResultOk) return r;
                break;
            case kStateDnBusy:
                if (!op_.backend_->WaitPoll(PollTimeoutMs(status), op_.stop_)) return kStopped;
                break;
            case kStateDnloadSync:
                break;  // the next GETSTATUS moves it on
            default:
                Note("the device is in state " + std::to_string(status.bState) +
                     ", not in a DFU idle or transfer state");
                return kResultBadStateMachine;
            }
        }
        Note("the device does not return to dfuIDLE");
        return kResultBadStateMachine;
    }

    DfuResult Plain(std::uint32_t request, std::uint8_t bRequest) {
        Step(request);
        if (Stopping()) return kStopped;
        const UsbStatus s =
            device_->ControlOut({kToInterface, bRequest, 0, interface_}, {}, kControlTimeoutMs);
        if (s != UsbStatus::Ok) {
            Note(std::string("request ") + std::to_string(bRequest) + ": " + UsbStatusText(s));
            return TransferFailure(s);
        }
        return kResultOk;
    }

    DfuResult GetStatus(DfuStatus* status) {
        Step(kRequestGetStatus);
        if (Stopping()) return kStopped;
        std::array<std::uint8_t, sizeof(DfuStatus)> raw{};
        std::size_t received = 0;
        const UsbStatus s = device_->ControlIn({kFromInterface, kGetStatus, 0, interface_}, raw,
                                               &received, kControlTimeoutMs);
        if (s != UsbStatus::Ok) {
            Note(std::string("GETSTATUS: ") + UsbStatusText(s));
            return TransferFailure(s);
        }
        if (received < raw.size()) {
            Note("GETSTATUS answered " + std::to_string(received) + " bytes, expected 6");
            return kResultUnexpected;
        }
        std::memcpy(status, raw.data(), raw.size());
        Update([&](OperationContext& r) { r.Status = *status; });
        return kResultOk;
    }

    DfuResult Download(std::uint16_t block, std::span<const std::uint8_t> data) {
        Update([&](OperationContext& r) {
            r.Request = kRequestDownload;
            r.CurrentNBlock = block;
            r.CurrentLength = static_cast<std::uint32_t>(data.size());
        });
        if (Stopping()) return kStopped;
        const UsbStatus s =
            device_->ControlOut({kToInterface, kDnload, block, interface_}, data, kControlTimeoutMs);
        if (s == UsbStatus::Stall && block == 0) {
            Note("the device refused extended command 0x" + Hex(data[0]));
            return kResultUnsupported;
        }
        if (s != UsbStatus::Ok) {
            Note("DNLOAD block " + std::to_string(block) + ": " + UsbStatusText(s));
            return TransferFailure(s);
        }
        return Await();
    }

    // GETSTATUS until the DNLOAD just sent is done, waiting exactly the poll
    // time-out the device asks for between two polls.
    DfuResult Await() {
        std::uint64_t waitedMs = 0;
        for (std::uint32_t polls = 0;; ++polls) {
            DfuStatus status{};
            if (DfuResult r = GetStatus(&status); r != kResultOk) return r;
            if (status.bStatus != kStatusOk || status.bState == kStateError) {
                const char* label = StatusLabel(status.bStatus);
                Note(std::string("the device reports ") + (label ? label : "an unknown status") +
                     " in state " + std::to_string(status.bState));
                return kResultDfuError;
            }
            if (status.bState == kStateDnloadIdle) return kResultOk;
            if (status.bState != kStateDnBusy) {
                Note("after DNLOAD the device is in state " + std::to_string(status.bState));
                return kResultBadStateMachine;
            }
            const std::uint32_t ms = PollTimeoutMs(status);
            waitedMs += ms;
            if (polls + 1 >= kBusyLimitPolls || waitedMs > kBusyLimitMs) {
                Note("the device stays busy");
                return kResultRetryError;
            }
            if (!op_.backend_->WaitPoll(ms, op_.stop_)) return kStopped;
        }
    }

    DfuResult Erase() {
        const auto& addresses = plan_.eraseAddresses;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const auto command = Command(kCommandErase, addresses[i]);
            if (DfuResult r = Download(0, command); r != kResultOk) return r;
            SetPercent(i + 1, addresses.size());
        }
        return kResultOk;
    }

    DfuResult Write() {
        std::uint64_t total = 0;
        for (const ImageElement& run : plan_.writeRuns) total += run.data.size();
        std::uint64_t done = 0;
        for (const ImageElement& run : plan_.writeRuns) {
            std::size_t offset = 0;
            while (offset < run.data.size()) {
                const auto command =
                    Command(kCommandSetAddress, run.address + static_cast<std::uint32_t>(offset));
                if (DfuResult r = Download(0, command); r != kResultOk) return r;
                for (std::uint32_t block = kFirstDataBlock; block <= 0xFFFF && offset < run.data.size();
                     ++block) {
                    const std::size_t length = std::min<std::size_t>(transferSize_, run.data.size() - offset);
                    const std::span<const std::uint8_t> data(run.data.data() + offset, length);
                    if (DfuResult r = Download(static_cast<std::uint16_t>(block), data); r != kResultOk)
                        return r;
                    offset += length;
                    done += length;
                    SetPercent(done, total);
                }
            }
        }
        return kResultOk;
    }

    void SetPercent(std::uint64_t done, std::uint64_t total) {
        const std::uint64_t percent = total == 0 ? 0 : std::min<std::uint64_t>(99, done * 100 / total);
        Update([&](OperationContext& r) { r.Percent = static_cast<std::uint8_t>(percent); });
    }

    static std::string Hex(std::uint8_t b) {
        const char* digits = "0123456789ABCDEF";
        return {digits[b >> 4], digits[b & 15]};
    }

    Operation& op_;
    const ImagePlan& plan_;
    std::unique_ptr<UsbDevice> device_;
    std::uint8_t interface_ = 0;
    std::uint16_t transferSize_ = 0;
};

Operation::Operation(const OperationContext& launched, ImagePlan plan,
                     std::shared_ptr<UsbBackend> backend)
    : record_(launched),
      plan_(std::move(plan)),
      link_(LinkText(launched)),
      backend_(std::move(backend)) {
    record_.Percent = 0;
    record_.TransferSize = 0;
    record_.Status = DfuStatus{};
    record_.Request = 0;
    record_.CurrentNBlock = 0;
    record_.CurrentLength = 0;
    record_.ErrorCode = kResultOk;
}

Operation::~Operation() { Stop(); }

void Operation::Start() { thread_ = std::thread([this] { Run(); }); }

void Operation::Stop() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
}

void Operation::Run() {
    DfuResult result = kResultOk;
    {
        OperationPass pass(*this);
        result = pass.Run();
    }  // the device is released before the pass counts as ended
    std::lock_guard lock(mutex_);
    if (result == kResultOk)
        record_.Percent = 100;
    else if (result != kStopped)
        record_.ErrorCode = result;
    ended_ = true;
}

OperationContext Operation::Record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

bool Operation::Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::vector<std::string> Operation::TakeDiagnostics() {
    std::lock_guard lock(mutex_);
    return std::exchange(diagnostics_, {});
}

std::string PlanProblem(const ImagePlan& plan, std::uint32_t operation) {
    if (plan.operation == 0) return "the image has not been filtered for a pass";
    if (plan.operation != operation)
        return "the image was filtered for operation " + std::to_string(plan.operation) +
               ", not for operation " + std::to_string(operation);
    if (!plan.usable) return plan.reason.empty() ? "the image does not fit the memory" : plan.reason;
    std::uint64_t end = 0;
    for (const ImageElement& run : plan.writeRuns) {
        if (run.address < end) return "write runs overlap or are out of order";
        end = std::uint64_t{run.address} + run.data.size();
        if (end > 0x100000000ull) return "a write run passes the end of the 4 GiB address space";
    }
    return {};
}

}  // namespace dfulib
