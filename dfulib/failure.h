// Why something failed, as the library tells its callers: a sentence for a
// person, a kind for the failures a front end words in its own language, and
// the values such a wording needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dfulib {

enum class UsbStatus : std::uint8_t;

// What a person can do about a failure decides how a front end words it;
// Other is told by the sentence alone.
enum class FailureKind : std::uint8_t {
    None,          // nothing has failed on this thread yet
    NoPermission,  // the device may not be opened by this user (a udev rule is missing)
    NoDriver,      // the system gave the device no driver libusb can use (Windows: WinUSB is not bound)
    Busy,          // another program holds the device
    Gone,          // the device went away
    Mismatch,      // read-back verification found other bytes than were written: address, expected, read
    Locked,        // the device is read-protected: it stalls reading and refuses writing
    Refused,       // the device answered a request with an error status: status, state
    RetryLimit,    // the device stayed busy longer than a request may take
    Unsupported,   // the device lacks what the run needs (DFU version, downloads, a command)
    FileFault,     // a package file cannot be read or is not a valid container: file
    Overlap,       // two images of one run set the same byte to different values: address, file
    Other,
};

// The values a failure's wording may name; each is set where the kind has it.
struct FailureDetail {
    static FailureDetail At(std::uint32_t address) {
        FailureDetail d;
        d.address = address;
        return d;
    }

    std::optional<std::uint32_t> address;  // Mismatch, Overlap
    std::optional<std::uint8_t> expected;  // Mismatch
    std::optional<std::uint8_t> read;      // Mismatch
    std::optional<std::uint8_t> status;    // Refused, Locked: the device's bStatus
    std::optional<std::uint8_t> state;     // Refused, Locked: the device's bState
    std::string file;                      // FileFault, Overlap: the file (or image) concerned
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string sentence;  // "cannot open ...: no permission", in plain English
    FailureDetail detail = {};
};

// The kind an open or transfer failure of the USB layer gives.
FailureKind FailureKindOf(UsbStatus status);

}  // namespace dfulib
