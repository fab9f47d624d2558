// Services the window takes from the system: message boxes, clocks, the
// debugger output channel, the executable's path, process exit and quit.
// Production fills them from Qt and the C library; tests fill them with fakes
// that answer boxes, set the clocks and record what was said.
#pragma once

#include <cstdint>
#include <string>

class Platform {
public:
    static constexpr int kIdOk = 1;

    virtual ~Platform() = default;

    // A modal box with an OK button and the warning icon, captioned with the
    // executable's file name without extension. Returns kIdOk once closed,
    // 0 when the box could not be shown. Runs a nested event loop.
    virtual int MessageBox(const std::string& text) = 0;
    // A modal question with two buttons labelled `yes` and `no`, captioned
    // like MessageBox. True only when the `yes` button closed it; a box that
    // could not be shown, or was closed any other way, answers no. Runs a
    // nested event loop.
    virtual bool AskYesNo(const std::string& text, const std::string& yes, const std::string& no) = 0;
    // Closes the question AskYesNo has open, as a no; nothing when none is
    // open. For a question that events inside its own loop have made moot.
    virtual void CloseQuestion() = 0;
    // Milliseconds since start-up, wrapping at 2^32.
    virtual std::uint32_t TickCount() = 0;
    // Wall-clock seconds since 1970-01-01 UTC.
    virtual std::int64_t TimeSeconds() = 0;
    // One piece of debugger output, written as it is (no newline added).
    virtual void DebugOutput(const std::string& piece) = 0;
    // Full path of the running executable.
    virtual std::string ModuleFileName() = 0;
    // The executable's folder, where lang.ini and the package files lie: its
    // path up to the last '/', or "." for a bare name.
    std::string ModuleFolder() {
        const std::string path = ModuleFileName();
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? "." : path.substr(0, slash);
    }
    virtual bool FileExists(const std::string& path) = 0;
    // Asks the event loops to end with this exit code.
    virtual void PostQuitMessage(int exitCode) = 0;
    // Ends the process at once, cleaning nothing up.
    [[noreturn]] virtual void ExitProcess(int exitCode) = 0;
};
