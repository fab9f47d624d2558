// A device-change event on its way to a window: the event type and the
// broadcast record, queued with QCoreApplication::postEvent so that it is
// handled on the window's own thread, whichever thread saw the change.
#pragma once

#include <QEvent>

#include <cstdint>
#include <utility>

#include "device/device_change.h"

class DeviceChangeEvent final : public QEvent {
public:
    // One event type for the whole process, registered on first use.
    static QEvent::Type EventType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    DeviceChangeEvent(std::uint32_t changeType, DeviceBroadcastInterface record)
        : QEvent(EventType()), changeType_(changeType), record_(std::move(record)) {}

    // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE.
    std::uint32_t changeType() const { return changeType_; }
    const DeviceBroadcastInterface& record() const { return record_; }

private:
    std::uint32_t changeType_;
    DeviceBroadcastInterface record_;
};
