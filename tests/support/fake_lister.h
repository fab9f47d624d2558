// A list of present interfaces that a test sets directly.
#pragma once

#include "device/interface_lister.h"

class FakeLister : public InterfaceLister {
public:
    std::optional<std::vector<PresentInterface>> ListPresent(const dfulib::Guid& interfaceClass) override {
        asked.push_back(interfaceClass);
        if (queryFails) return std::nullopt;
        return present;
    }
    std::vector<PresentInterface> present;
    bool queryFails = false;
    std::vector<dfulib::Guid> asked;
};
