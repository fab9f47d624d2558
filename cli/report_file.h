// Where the --json report and the --log lines go, written so that they never
// harm what is already there.
//
// A report path that names one of the run's input files, or the other
// record, is refused before anything is read or written: the same file once
// links are followed (device and inode) when it exists, the same name in the
// same folder once the folder is resolved (D/./r.json, D/sub/../r.json)
// when it does not yet. A report that is a regular file, or does not exist yet, is
// replaced in one step: written to a temporary file beside it whose name is
// unique and which is created exclusively, never through a link, then
// renamed over it (a link to a regular file keeps the link and replaces
// what it points at). Anything else -- /dev/null, a terminal, a FIFO, a
// socket -- is written directly and never replaced; such a report is
// written once, at the end, since a reader of a pipe takes each write as
// more of one document.
//
// The log is opened for appending: a file that exists (or a link to one) is
// appended to; a missing one is created exclusively and never through a
// link planted where it should be. Each line goes to the file the path
// names when the line is written: before each line the open file is checked
// against the path (device and inode), and a path that names another file
// now (the log was rotated, or removed and its folder still there) is
// opened again as above; one that cannot be (its folder is gone) makes that
// line fail, with the sentence, rather than go into a file no one will
// find. A FIFO or a device stays open for the run. Each line is one
// write(2) on an O_APPEND descriptor, under a lock, so lines of devices
// written in parallel never interleave and a killed process leaves at most
// one incomplete last line; a log whose last line a killed run left
// incomplete gets that line ended first, so the new lines parse.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dfulib/byte_stream.h"

namespace kvxflash {

// The first of `others` that is the same regular file as `report`, or
// empty: by device and inode when `report` exists, by resolved folder and
// name when neither does. A report that is a device, FIFO or socket is the
// same as nothing (/dev/null may be the report and the log at once).
std::string SameFileAs(const std::string& report, const std::vector<std::string>& others);

// How a report path is written.
enum class ReportKind {
    Replaced,  // regular or missing: through a temporary file and a rename
    Direct,    // a device, FIFO or socket: opened and written
};

// How `path` would be written, or false with the reason (a folder, a link
// to nothing, a folder that does not exist).
bool ClassifyReport(const std::string& path, ReportKind* kind, std::string* why);

// The system's two ways of writing a report (platform/report_file_*.cpp).
bool WriteReportDirect(const std::string& path, const std::string& text, std::string* why);
bool WriteReportReplacing(const std::string& path, const std::string& text, std::string* why);

// Writes `text` as the whole report at `path`, the way its kind asks; false
// with the sentence.
inline bool WriteReportFile(const std::string& path, const std::string& text, std::string* why) {
    ReportKind kind = ReportKind::Replaced;
    if (!ClassifyReport(path, &kind, why)) return false;
    return kind == ReportKind::Direct ? WriteReportDirect(path, text, why) : WriteReportReplacing(path, text, why);
}

// A read-out is a new file: it never replaces one. CheckNewFile says, before
// anything is read from a device, why `path` cannot be made (it exists, even
// as a dangling link; its folder does not exist or cannot be written);
// WriteNewFile writes `bytes` to a temporary file beside it and links that
// to `path` only once it is whole, so a file made there meanwhile is not
// replaced either and a cut run leaves no part-written file.
bool CheckNewFile(const std::string& path, std::string* why);
bool WriteNewFile(const std::string& path, std::string_view bytes, std::string* why);

// The same for a read-out written as it arrives (a partition of hundreds of
// megabytes): the temporary file beside `path` takes the bytes, Commit
// links it to `path` once it is whole, and one that is never committed is
// removed when the object goes.
class NewFile final : public dfulib::ByteSink {
public:
    // Null, with the sentence, when the temporary file cannot be made.
    static std::unique_ptr<NewFile> Create(const std::string& path, std::string* why);
    ~NewFile() override;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool Write(std::span<const std::uint8_t> bytes, std::string* why) override;
    // Whole, on disk, and linked to the path: false with the sentence (the
    // disk filled up, or someone made the name meanwhile).
    bool Commit(std::string* why);

    struct Held;  // the system's handle and names

private:
    explicit NewFile(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

class AppendLog {
public:
    // Null, with the sentence, when the log cannot be opened.
    static std::unique_ptr<AppendLog> Open(const std::string& path, std::string* why);
    ~AppendLog();
    AppendLog(const AppendLog&) = delete;
    AppendLog& operator=(const AppendLog&) = delete;

    // Appends `line` and a newline in one write to the file the path names
    // now; false with the sentence.
    bool Append(const std::string& line, std::string* why);

private:
    AppendLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    bool NamesOpenFileLocked() const;
    std::mutex mutex_;
    int fd_;
    const std::string path_;
};

}  // namespace kvxflash
