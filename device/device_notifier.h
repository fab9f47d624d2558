// Registration for device-change events of one interface class. Events reach
// the registered window as queued DeviceChangeEvents on its own thread.
#pragma once

#include "dfulib/records.h"

class QObject;

class DeviceNotifier {
public:
    virtual ~DeviceNotifier() = default;
    virtual bool RegisterDeviceNotification(QObject* window, const dfulib::Guid& interfaceClass) = 0;
};
