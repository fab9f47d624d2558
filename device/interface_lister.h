// The system's list of present device interfaces of one interface class, in
// enumeration order. Production reads it from libusb; the demo and the tests
// from simulated devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dfulib/records.h"

struct PresentInterface {
    bool detailOk = true;  // false: the interface's detail request failed
    std::string path;      // as the system reports it (lower case)
};

class InterfaceLister {
public:
    virtual ~InterfaceLister() = default;
    // Nothing when the class query itself fails.
    virtual std::optional<std::vector<PresentInterface>> ListPresent(const dfulib::Guid& interfaceClass) = 0;
};
