// Device-change events as the window receives them: the event type and a
// broadcast record naming the interface that arrived or went away.
#pragma once

#include <cstdint>
#include <string>

#include "dfulib/records.h"

inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

struct DeviceBroadcastInterface {
    std::uint32_t dbch_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    dfulib::Guid dbcc_classguid{};
    std::string dbcc_name;  // the interface path, NUL-free
};
