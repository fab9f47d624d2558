/*
 * Finds, opens and talks to USB devices through libusb, naming them by paths built from their ids,
 * bus and port chain. Topology() reads what a device is and InterfacesOf() turns that into paths;
 * listing and Open() both use this pair, so a listed path leads back to its device. Open() hands
 * out a LibusbDevice that shares the libusb context, which therefore outlives the backend while a
 * handle is open. Failed transfers and opens reach the caller as UsbStatus through
 * FromLibusbError().
 */
#include "dfulib/usb/libusb_backend.h"

#include <libusb.h>

#include <array>

#include "dfulib/device_path.h"
#include "dfulib/usb_descriptors.h"
#include "dfulib/usb/libusb_change_watch.h"
#include "dfulib/usb/control_limit.h"

namespace dfulib {

// Shared by the backend and its open devices; the last one to go shuts libusb down. A null pointer
// means it never started, and there is nothing to shut down.
struct LibusbBackend::Context {
    libusb_context* usb = nullptr;
    ~Context() {
        if (usb) libusb_exit(usb);
    }
};

namespace {

using ContextPtr = std::shared_ptr<LibusbBackend::Context>;

// The device list, released on every path out.
class DeviceList {
public:
    explicit DeviceList(libusb_context* usb) {
        const ssize_t n = libusb_get_device_list(usb, &list_);
        // A negative count is an error code, and the list then counts as empty.
        count_ = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    ~DeviceList() {
        // The 1 also drops the list's reference on each device. An opened device survives this,
        // because libusb_open takes a reference of its own.
        if (list_) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    std::span<libusb_device*> devices() { return {list_, count_}; }

private:
    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

// False when the device cannot be identified, and *out is then untouched. Unreadable
// configurations are no failure: the device is returned with no interface flags set.
bool Topology(libusb_device* device, UsbTopology* out) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(device, &dd) != 0) return false;
    // USB allows a chain of at most seven ports. A root hub gives 0, which leaves the list empty,
    // and InterfacesOf() drops it.
    std::array<std::uint8_t, 7> ports{};
    const int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    if (n < 0) return false;
    UsbTopology t;
    t.vid = dd.idVendor;
    t.pid = dd.idProduct;
    t.bus = libusb_get_bus_number(device);
    t.ports.assign(ports.begin(), ports.begin() + n);
    libusb_config_descriptor* config = nullptr;
    // A device that is not configured has no active configuration; its first one is read instead,
    // so that its interfaces can still be listed.
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0)
        config = nullptr;
    if (config) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            // Every alternate setting is looked at, and one match is enough to set a flag for the
            // whole device.
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& d = itf.altsetting[a];
                if (d.bInterfaceClass == kDfuClass && d.bInterfaceSubClass == kDfuSubclass) {
                    if (d.bInterfaceProtocol == kDfuModeProtocol || d.bInterfaceProtocol == kDfuModeProtocolOld)
                        t.hasDfuInterface = true;
                    else if (d.bInterfaceProtocol == kDfuRuntimeProtocol)
                        t.hasRuntimeInterface = true;
                }
                if (d.bInterfaceClass == LIBUSB_CLASS_HID) t.hasHidInterface = true;
            }
        }
        libusb_free_config_descriptor(config);
    }
    *out = std::move(t);
    return true;
}

class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(ContextPtr context, libusb_device_handle* handle)
        : context_(std::move(context)), handle_(handle) {}
    ~LibusbDevice() override {
        // The interfaces must be released while the handle is still open. context_ is a member, so
        // it is let go only after this body has closed the handle.
        for (std::uint8_t number : claimed_) libusb_release_interface(handle_, number);
        libusb_close(handle_);
    }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    UsbStatus ControlIn(const ControlSetup& setup, std::span<std::uint8_t> data, std::size_t* received,
                        std::uint32_t timeoutMs) override {
        *received = 0;
        // The length field of a control transfer has 16 bits, so data may hold at most 65535
        // bytes. A shorter answer is still Ok, with its size in *received.
        const int r = libusb_control_transfer(handle_, setup.bmRequestType, setup.bRequest, setup.wValue,
                                              setup.wIndex, data.data(), static_cast<std::uint16_t>(data.size()),
                                              timeoutMs);
        if (r < 0) return FromLibusbError(r);
        *received = static_cast<std::size_t>(r);
        return UsbStatus::Ok;
    }
    UsbStatus ControlOut(const ControlSetup& setup, std::span<const std::uint8_t> data,
                         std::uint32_t timeoutMs) override {
        // libusb takes a non-const buffer for both directions; it only reads
        // it on the way out.
        std::vector<std::uint8_t> copy(data.begin(), data.end());
        const int r = libusb_control_transfer(handle_, setup.bmRequestType, setup.bRequest, setup.wValue,
                                              setup.wIndex, copy.data(), static_cast<std::uint16_t>(copy.size()),
                                              timeoutMs);
        if (r < 0) return FromLibusbError(r);
        // A transfer cut short is a failure here, unlike in ControlIn: 60 bytes taken out of 64
        // gives Failed.
        return static_cast<std::size_t>(r) == data.size() ? UsbStatus::Ok : UsbStatus::Failed;
    }
    UsbStatus ReadDeviceDescriptor(std::vector<std::uint8_t>* raw) override {
        // A device descriptor is 18 bytes long.
        return Read(LIBUSB_DT_DEVICE, 0, 18, raw);
    }
    UsbStatus ReadConfigDescriptor(std::vector<std::uint8_t>* raw) override {
        int value = 0;
        if (int r = libusb_get_configuration(handle_, &value); r != 0) return FromLibusbError(r);
        // GET_DESCRIPTOR takes the configuration's index, not its value.
        libusb_device* device = libusb_get_device(handle_);
        libusb_device_descriptor dd{};
        if (int r = libusb_get_device_descriptor(device, &dd); r != 0) return FromLibusbError(r);
        std::uint8_t index = 0;
        // With configurations of values 1 and 2 and the second active, value is 2 and index
        // becomes 1. A configuration that cannot be read is skipped, and index stays 0 if none
        // matches.
        for (std::uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_config_descriptor(device, i, &config) != 0) continue;
            const bool active = config->bConfigurationValue == value;
            libusb_free_config_descriptor(config);
            if (active) {
                index = i;
                break;
            }
        }
        std::vector<std::uint8_t> head;
        // The full length is known only from the descriptor's own 9-byte header, so that is read
        // first and the whole in a second request.
        if (UsbStatus s = Read(LIBUSB_DT_CONFIG, index, 9, &head); s != UsbStatus::Ok) return s;
        if (head.size() < 4) {
            *raw = std::move(head);
            return UsbStatus::Ok;  // the library judges what arrived
        }
        // The total length is little-endian in bytes 2 and 3: 0x20 and 0x01 give 0x0120, or 288
        // bytes. This is why a head of fewer than 4 bytes cannot be followed up.
        const auto total = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
        return Read(LIBUSB_DT_CONFIG, index, total, raw);
    }
    UsbStatus ReadStringDescriptor(std::uint8_t index, std::vector<std::uint8_t>* raw) override {
        std::array<unsigned char, 255> buffer{};
        // String 0 lists the languages the device has, as 16-bit ids after a two-byte header. The
        // first is used; an answer too short to hold one falls back to 0x0409, US English. If this
        // request fails, the string itself is not asked for.
        int r = libusb_get_string_descriptor(handle_, 0, 0, buffer.data(), static_cast<int>(buffer.size()));
        if (r < 0) return FromLibusbError(r);
        const std::uint16_t language = r >= 4 ? static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8)) : 0x0409;
        r = libusb_get_string_descriptor(handle_, index, language, buffer.data(), static_cast<int>(buffer.size()));
        if (r < 0) return FromLibusbError(r);
        // The descriptor is passed on raw, with its two header bytes and its text still in UTF-16.
        raw->assign(buffer.begin(), buffer.begin() + r);
        return UsbStatus::Ok;
    }
    UsbStatus ClaimInterface(std::uint8_t number) override {
        libusb_set_auto_detach_kernel_driver(handle_, 1);  // not supported everywhere; harmless then
        if (int r = libusb_claim_interface(handle_, number); r != 0) return FromLibusbError(r);
        // Noted only once the claim has succeeded, because the destructor releases everything in
        // this list.
        claimed_.push_back(number);
        return UsbStatus::Ok;
    }
    UsbStatus SetAltSetting(std::uint8_t number, std::uint8_t alternate) override {
        const int r = libusb_set_interface_alt_setting(handle_, number, alternate);
        return r == 0 ? UsbStatus::Ok : FromLibusbError(r);
    }
    // libusb reports LIBUSB_ERROR_NOT_FOUND when the device has to be enumerated again after the
    // reset. That comes out as Gone: this handle is dead and the device must be opened anew.
    UsbStatus Reset() override { return FromLibusbError(libusb_reset_device(handle_)); }

private:
    // A short answer is Ok, with *raw cut to what arrived. After an error *raw still holds
    // `length` zeros, so the status has to be checked first.
    UsbStatus Read(std::uint8_t type, std::uint8_t index, std::uint16_t length, std::vector<std::uint8_t>* raw) {
        raw->assign(length, 0);
        const int r = libusb_get_descriptor(handle_, type, index, raw->data(), length);
        if (r < 0) return FromLibusbError(r);
        raw->resize(static_cast<std::size_t>(r));
        return UsbStatus::Ok;
    }

    ContextPtr context_;  // keeps libusb alive while the handle is open
    libusb_device_handle* handle_;
    std::vector<std::uint8_t> claimed_;
};

}  // namespace

std::vector<PresentInterface> InterfacesOf(const UsbTopology& device) {
    std::vector<PresentInterface> out;
    if (device.ports.empty()) return out;  // root hubs have no interface of ours
    const auto add = [&](InterfaceKind kind) {
        // Paths of one device differ only in the class GUID, which keeps its DFU and HID
        // interfaces apart at the same port.
        out.push_back({MakeInterfacePath(device.vid, device.pid, device.bus, device.ports, ClassGuidOf(kind)), kind});
    };
    if (device.hasDfuInterface) add(InterfaceKind::Dfu);
    // A unit in DFU mode that also shows a run-time interface is written in
    // DFU mode: detaching it would only take it away.
    if (device.hasRuntimeInterface && !device.hasDfuInterface) add(InterfaceKind::DfuRuntime);
    if (device.hasHidInterface) add(InterfaceKind::Hid);
    return out;
}

// For error codes only: a transfer's byte count is positive and would come out as Failed.
UsbStatus FromLibusbError(int code) {
    switch (code) {
    case LIBUSB_SUCCESS: return UsbStatus::Ok;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::NoPermission;
    case LIBUSB_ERROR_BUSY: return UsbStatus::Busy;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::Gone;
    case LIBUSB_ERROR_PIPE: return UsbStatus::Stall;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::Timeout;
    // Windows: the device has no driver, or one libusb cannot go through
    // (neither WinUSB, libusbK nor HID).
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbStatus::NoDriver;
    default: return UsbStatus::Failed;
    }
}

std::shared_ptr<LibusbBackend> LibusbBackend::Create(std::string* why) {
    auto context = std::make_shared<Context>();
    if (int r = libusb_init(&context->usb); r != 0) {
        // Cleared so that ~Context() does not call libusb_exit after a failed start.
        context->usb = nullptr;
        if (why) *why = std::string("libusb cannot start: ") + libusb_error_name(r);
        return nullptr;
    }
    return std::shared_ptr<LibusbBackend>(new LibusbBackend(std::move(context)));
}

LibusbBackend::LibusbBackend(std::shared_ptr<Context> context) : context_(std::move(context)) {}

LibusbBackend::~LibusbBackend() = default;

std::vector<PresentInterface> ListLibusbInterfaces(libusb_context* usb) {
    std::vector<PresentInterface> out;
    DeviceList list(usb);
    for (libusb_device* device : list.devices()) {
        UsbTopology t;
        // A device that cannot be read is left out, and the others are still listed.
        if (!Topology(device, &t)) continue;
        for (PresentInterface& i : InterfacesOf(t)) out.push_back(std::move(i));
    }
    return out;
}

std::vector<PresentInterface> LibusbBackend::ListInterfaces() { return ListLibusbInterfaces(context_->usb); }

std::function<void()> LibusbBackend::WatchChanges(std::function<void(const InterfaceChange&)> onChange) {
    std::shared_ptr<LibusbChangeWatch> watch = LibusbChangeWatch::Start(context_, context_->usb, std::move(onChange));
    // An empty function tells the caller that no events will come; UnitWatch then relies on its
    // listings alone. Otherwise the returned function shares ownership of the watch, which lives
    // at least as long as it does.
    if (!watch) return {};
    return [watch] { watch->Stop(); };
}

// Lists the devices afresh, so a path whose device has left since it was listed gives Gone.
// *device is set only on Ok, and no interface is claimed yet.
UsbStatus LibusbBackend::Open(std::string_view interfacePath, std::unique_ptr<UsbDevice>* device) {
    DeviceList list(context_->usb);
    for (libusb_device* candidate : list.devices()) {
        UsbTopology t;
        if (!Topology(candidate, &t)) continue;
        for (const PresentInterface& i : InterfacesOf(t)) {
            if (!SameInterfacePath(i.path, interfacePath)) continue;
            libusb_device_handle* handle = nullptr;
            // The path names one device, so a failed open ends the search with its reason instead
            // of trying the rest.
            if (int r = libusb_open(candidate, &handle); r != 0) return FromLibusbError(r);
            *device = std::make_unique<LibusbDevice>(context_, handle);
            return UsbStatus::Ok;
        }
    }
    return UsbStatus::Gone;
}

bool LibusbBackend::WaitPoll(std::uint32_t ms, StopSignal& stop) {
    // The wait goes through the stop signal so that raising it can cut the wait short; UnitWatch
    // takes false as stopped.
    return stop.SleepFor(std::chrono::milliseconds(ms));
}

std::uint64_t LibusbBackend::NowMs() const {
    // The steady clock does not jump when the system time is set. Its origin is arbitrary, so only
    // differences between two readings mean anything.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::size_t LibusbBackend::MaxControlTransfer() const { return SystemControlTransferLimit(); }

bool LibusbBackend::CanResetPort() const { return SystemCanResetPort(); }

}  // namespace dfulib
