// Where the devices' progress and results meet the person: shared by every
// device's thread, so each call writes whole lines under one lock.
//
// On a terminal each running device has a bar, redrawn in place (at most
// ten times a second, and at once when a pass starts or a line is added);
// lines (results, errors) appear above the bars and stay. Anywhere else,
// for logs and scripts, there are no control characters: one line when a
// pass starts, one when it ends, one per result.
//
// Every line passes through dfulib::ShownText on its way out: a device's
// string that reaches a line (a serial, a memory's name, a reason quoting
// one) cannot steer the terminal, whoever composed the line. A line's own
// line breaks are escaped too, so a text of several lines is given as a
// sentence and its list.
//
// Output that cannot be written (a pipe whose reader has gone, a full disk,
// a stream that throws) never stops a run: printing to that stream stops,
// the devices' work goes on, and the exit status and the report files still
// tell the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvxflash {

// Where a pass stands: step `step` of `total` (erase and write of each
// image are one step each), on `file`.
struct PassProgress {
    std::string device;  // "1-4.2 0123456789AB", the result line's start
    int step = 0;
    int total = 0;
    std::string file;    // its name without the folder
    std::string pass;    // "erase", "write", "compare" or "read"
    int percent = 0;
};

class Console {
public:
    Console(std::ostream& out, std::ostream& err, bool bars);

    // `key` tells the devices apart (their path).
    void PassStarted(const std::string& key, const PassProgress& progress);
    void PassMoved(const std::string& key, const PassProgress& progress);
    void PassEnded(const std::string& key, const PassProgress& progress, std::string_view outcome);
    // The device's last line; its bar goes.
    void Result(const std::string& key, std::string_view line);
    // A line on standard output.
    void Line(std::string_view line);
    // A line on standard error: "sentence:" and then each of `list` on a
    // line of its own, when there is a list.
    void Error(std::string_view sentence, const std::vector<std::string>& list = {});

private:
    void Set(const std::string& key, const PassProgress& progress);
    void ClearBarsLocked();
    void DrawBarsLocked();
    // A pass's line (`line`, without its newline) or its bar.
    void ShowPass(const std::string& key, const PassProgress& progress, const std::string& line);
    // `text` is shown already (its line breaks are its own).
    void WriteShownLocked(std::ostream& stream, const std::string& text);

    std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    const bool bars_;
    struct Bar {
        std::string key;
        PassProgress progress;
    };
    std::vector<Bar> shown_;  // in the order the devices started
    std::size_t linesDrawn_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// Writes `text` and flushes. Never throws; a stream that has failed is left
// alone from then on.
void WriteText(std::ostream& stream, std::string_view text) noexcept;

// "1-4.2 0123456789AB [3/6] fdata.dfu write [##########..........]  52%"
std::string BarText(const PassProgress& progress);

}  // namespace kvxflash
