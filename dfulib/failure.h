// Why something failed, as the library tells its callers: a sentence for a
// person, and a kind for the failures a person can mend.
#pragma once

#include <cstdint>
#include <string>

namespace dfulib {

enum class UsbStatus : std::uint8_t;

// What a person can do about a failure decides how a front end words it;
// everything else is told by the sentence alone.
enum class FailureKind : std::uint8_t {
    None,          // nothing has failed on this thread yet
    NoPermission,  // the device may not be opened by this user (a udev rule is missing)
    Busy,          // another program holds the device
    Gone,          // the device went away
    Mismatch,      // read-back verification found other bytes than were written
    Other,
};

struct Failure {
    FailureKind kind = FailureKind::None;
    std::string sentence;  // "cannot open ...: no permission", in plain English
};

// The kind an open or transfer failure of the USB layer gives.
FailureKind FailureKindOf(UsbStatus status);

}  // namespace dfulib
