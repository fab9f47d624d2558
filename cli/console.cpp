#include "cli/console.h"

#include <algorithm>
#include <ostream>

#include "dfulib/reason_format.h"
#include "dfulib/shown_text.h"

namespace kvxflash {
namespace {

// A bar is redrawn at most this often, and at once when a pass starts or a
// line is added.
constexpr std::chrono::milliseconds kRedrawPeriod{100};
constexpr int kBarWidth = 20;
// A bar longer than the terminal would wrap and break the redraw, which
// moves up by the count of lines it drew.
constexpr std::size_t kMaxLabel = 24;

// The end of a name tells files apart better than its start. Cut once it
// is shown, so an escape counts as the room it takes, and never inside a
// character.
std::string Cut(std::string_view text, std::size_t most) {
    const std::string shown = dfulib::ShownText(text);
    if (shown.size() <= most) return shown;
    std::size_t from = shown.size() - (most - 3);
    while (from < shown.size() && (static_cast<unsigned char>(shown[from]) & 0xC0u) == 0x80u) ++from;
    return "..." + shown.substr(from);
}

std::string StepText(const PassProgress& p) {
    return dfulib::ShownText(dfulib::Printf("%s [%d/%d] %s %s", p.device.c_str(), p.step, p.total,
                                            Cut(p.file, kMaxLabel).c_str(), p.pass.c_str()));
}

}  // namespace

std::string BarText(const PassProgress& p) {
    const int percent = std::clamp(p.percent, 0, 100);
    const int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    return dfulib::Printf("%s [%s] %3d%%", StepText(p).c_str(), bar.c_str(), percent);
}

void WriteText(std::ostream& stream, std::string_view text) noexcept {
    if (!stream.good()) return;
    try {
        stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        stream.flush();
    } catch (...) {
        // The stream has its bad bit now, which is all the next call needs.
    }
}

Console::Console(std::ostream& out, std::ostream& err, bool bars) : out_(out), err_(err), bars_(bars) {}

void Console::Set(const std::string& key, const PassProgress& progress) {
    auto it = std::find_if(shown_.begin(), shown_.end(), [&](const Bar& b) { return b.key == key; });
    if (it == shown_.end())
        shown_.push_back({key, progress});
    else
        it->progress = progress;
}

void Console::PassStarted(const std::string& key, const PassProgress& progress) {
    ShowPass(key, progress, StepText(progress));
}

void Console::PassMoved(const std::string& key, const PassProgress& progress) {
    if (!bars_) return;
    std::lock_guard lock(mutex_);
    Set(key, progress);
    if (std::chrono::steady_clock::now() - lastDraw_ < kRedrawPeriod) return;
    ClearBarsLocked();
    DrawBarsLocked();
}

void Console::PassEnded(const std::string& key, const PassProgress& progress, std::string_view outcome) {
    ShowPass(key, progress, StepText(progress) + ": " + dfulib::ShownText(outcome));
}

void Console::ShowPass(const std::string& key, const PassProgress& progress, const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!bars_) {
        WriteText(out_, line + "\n");
        return;
    }
    Set(key, progress);
    ClearBarsLocked();
    DrawBarsLocked();
}

void Console::Result(const std::string& key, std::string_view line) {
    std::lock_guard lock(mutex_);
    std::erase_if(shown_, [&](const Bar& b) { return b.key == key; });
    WriteShownLocked(out_, dfulib::ShownText(line));
}

void Console::Line(std::string_view line) {
    std::lock_guard lock(mutex_);
    WriteShownLocked(out_, dfulib::ShownText(line));
}

void Console::Error(std::string_view sentence, const std::vector<std::string>& list) {
    std::string text = dfulib::ShownText(sentence);
    if (!list.empty()) text += ":";
    for (const std::string& line : list) {
        text += '\n';
        text += dfulib::ShownText(line);
    }
    std::lock_guard lock(mutex_);
    WriteShownLocked(err_, text);
}

void Console::WriteShownLocked(std::ostream& stream, const std::string& text) {
    if (!bars_) {
        WriteText(stream, text + "\n");
        return;
    }
    ClearBarsLocked();
    WriteText(stream, text + "\n");
    DrawBarsLocked();
}

void Console::ClearBarsLocked() {
    // Up to the first bar's line, then erase to the end of the screen.
    if (linesDrawn_ > 0) WriteText(out_, "\x1b[" + std::to_string(linesDrawn_) + "F\x1b[J");
    linesDrawn_ = 0;
}

void Console::DrawBarsLocked() {
    std::string text;
    for (const Bar& bar : shown_) text += BarText(bar.progress) + "\n";
    WriteText(out_, text);
    linesDrawn_ = shown_.size();
    lastDraw_ = std::chrono::steady_clock::now();
}

}  // namespace kvxflash
