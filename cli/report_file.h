// Where the --json report and the --log lines go, written so that they never
// harm what is already there.
//
// A report path that names one of the run's input files (the same file once
// links are followed: device and inode) is refused before anything is read
// or written. A report that is a regular file, or does not exist yet, is
// replaced in one step: written to a temporary file beside it whose name is
// unique and which is created exclusively, never through a link, then
// renamed over it (a link to a regular file keeps the link and replaces
// what it points at). Anything else -- /dev/null, a terminal, a FIFO, a
// socket -- is written directly and never replaced; such a report is
// written once, at the end, since a reader of a pipe takes each write as
// more of one document.
//
// The log is opened once, for appending: a file that exists (or a link to
// one) is appended to; a missing one is created exclusively and never
// through a link planted where it should be. Each line is one write(2) on
// that O_APPEND descriptor, under a lock, so lines of devices written in
// parallel never interleave and a killed process leaves at most one
// incomplete last line; a log whose last line a killed run left incomplete
// gets that line ended first, so the new lines parse.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvxflash {

// The first of `inputs` that is the same regular file as `report`, or
// empty. A report or input that does not exist is the same as nothing.
std::string SameFileAs(const std::string& report, const std::vector<std::string>& inputs);

// How a report path is written.
enum class ReportKind {
    Replaced,  // regular or missing: through a temporary file and a rename
    Direct,    // a device, FIFO or socket: opened and written
};

// How `path` would be written, or false with the reason (a folder, a link
// to nothing, a folder that does not exist).
bool ClassifyReport(const std::string& path, ReportKind* kind, std::string* why);

// Writes `text` as the whole report at `path`; false with the sentence.
bool WriteReportFile(const std::string& path, const std::string& text, std::string* why);

// A read-out is a new file: it never replaces one. CheckNewFile says, before
// anything is read from a device, why `path` cannot be made (it exists, even
// as a dangling link; its folder does not exist or cannot be written);
// WriteNewFile writes `bytes` to a temporary file beside it and links that
// to `path` only once it is whole, so a file made there meanwhile is not
// replaced either and a cut run leaves no part-written file.
bool CheckNewFile(const std::string& path, std::string* why);
bool WriteNewFile(const std::string& path, std::string_view bytes, std::string* why);

class AppendLog {
public:
    // Null, with the sentence, when the log cannot be opened.
    static std::unique_ptr<AppendLog> Open(const std::string& path, std::string* why);
    ~AppendLog();
    AppendLog(const AppendLog&) = delete;
    AppendLog& operator=(const AppendLog&) = delete;

    // Appends `line` and a newline in one write; false with the sentence.
    bool Append(const std::string& line, std::string* why);

private:
    AppendLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    std::mutex mutex_;
    const int fd_;
    const std::string path_;
};

}  // namespace kvxflash
