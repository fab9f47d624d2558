// A USB backend with one device whose every answer comes from a fuzzer's
// script (device_script.h): the host's discovery and passes run against it
// as against libusb. Its clock is virtual: a poll wait returns at once and
// moves the clock on, so a device that asks for minutes costs nothing.
//
// Answered Sound, the device behaves as a plain extended-DFU device: data
// DNLOADs are kept (block n at the pointer + (n - 2) x the size of block 2),
// an UPLOAD of the same block returns them (0xFF for anything else), and
// GETSTATUS reports the state the last request leads to, without waiting.
//
// Like usbfs it refuses a control transfer with more data than its limit;
// the host sending one is a fault of the host, so it aborts the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "device_script.h"
#include "dfulib/usb_backend.h"

namespace dfulib::fuzz {

class ScriptedDevice;

class ScriptedBackend final : public UsbBackend {
public:
    explicit ScriptedBackend(std::span<const std::uint8_t> script);
    ~ScriptedBackend() override;

    // The interface path the device is listed under.
    const std::string& path() const { return path_; }
    std::size_t imageLength() const { return imageLength_; }

    UsbStatus Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) override;
    std::vector<PresentInterface> ListInterfaces() override;
    bool WaitPoll(std::uint32_t ms, StopSignal& stop) override;
    std::uint64_t NowMs() const override;
    std::size_t MaxControlTransfer() const override { return limit_; }

private:
    std::shared_ptr<ScriptedDevice> device_;
    std::string path_;
    std::size_t limit_ = 0;
    std::size_t imageLength_ = 0;
    std::atomic<std::uint64_t> clockMs_{0};
};

}  // namespace dfulib::fuzz
