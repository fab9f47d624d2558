// The production platform: Qt message boxes, a monotonic tick count, the
// system clock, debugger output on standard error.
#pragma once

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>

#include <memory>

#include "app/platform.h"

class QtPlatform final : public Platform {
public:
    QtPlatform();
    int MessageBox(const std::string& text) override;
    bool AskYesNo(const std::string& text, const std::string& yes, const std::string& no) override;
    void CloseQuestion() override;
    std::uint32_t TickCount() override;
    std::int64_t TimeSeconds() override;
    void DebugOutput(const std::string& piece) override;
    std::string ModuleFileName() override;
    bool FileExists(const std::string& path) override;
    void PostQuitMessage(int exitCode) override;
    [[noreturn]] void ExitProcess(int exitCode) override;

    // The boxes as MessageBox and AskYesNo show them, not yet run. Texts
    // come from lang.ini, which anyone may edit: they are shown as plain
    // text, so markup in them is never rendered and never loads anything.
    std::unique_ptr<QMessageBox> MakeMessageBox(const std::string& text);
    std::unique_ptr<QMessageBox> MakeQuestionBox(const std::string& text, const std::string& yes,
                                                 const std::string& no);

private:
    QElapsedTimer uptime_;
    // The question AskYesNo shows, while it is open.
    QPointer<QMessageBox> openQuestion_;
};
