// The production platform: Qt message boxes, a monotonic tick count, the
// system clock, debugger output on standard error.
#pragma once

#include <QElapsedTimer>

#include "app/platform.h"

class QtPlatform final : public Platform {
public:
    QtPlatform();
    int MessageBox(const std::string& text) override;
    std::uint32_t TickCount() override;
    std::int64_t TimeSeconds() override;
    void DebugOutput(const std::string& piece) override;
    std::string ModuleFileName() override;
    bool FileExists(const std::string& path) override;
    void PostQuitMessage(int exitCode) override;
    [[noreturn]] void ExitProcess(int exitCode) override;

private:
    QElapsedTimer uptime_;
};
