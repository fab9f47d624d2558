/*
 * Turns sizes, percentages and seconds into the numbers and fixed-format lines of the progress
 * displays; each result depends on the arguments alone.
 */
#include "upgrade/progress_figures.h"

#include "upgrade/template_format.h"

namespace upgrade {

TransferFigures TransferredSoFar(std::uint32_t size, std::uint8_t percent) {
    const std::uint32_t kb = size >> 10;
    // The KB figure is scaled from the truncated total, not from the bytes done: 3000 bytes at 70%
    // give 1 KB but 2100 bytes.
    return TransferFigures{std::uint64_t{percent} * kb / 100, std::uint64_t{percent} * size / 100, kb, size};
}

std::string TransferLine(const TransferFigures& f) {
    return FormatIntegers("%i KB(%i Bytes) of %i KB(%i Bytes)",
                          {static_cast<std::int64_t>(f.doneKb), static_cast<std::int64_t>(f.doneBytes),
                           std::int64_t{f.totalKb}, std::int64_t{f.totalBytes}});
}

std::string TransferTotalLine(std::uint32_t size) {
    return FormatIntegers("0 KB(0 Bytes) of %i KB(%i Bytes)", {std::int64_t{size >> 10}, std::int64_t{size}});
}

ElapsedFields SplitElapsed(std::int64_t e) {
    // Each field subtracts the larger units already counted: 90061 seconds are 25 hours less 24,
    // giving 1, 1 and 1.
    return ElapsedFields{static_cast<std::int32_t>(e / 3600 - (e / 86400) * 24),
                         static_cast<std::int32_t>(e / 60 - (e / 3600) * 60),
                         static_cast<std::int32_t>(e - (e / 60) * 60)};
}

std::string ElapsedText(std::int64_t seconds) {
    const ElapsedFields f = SplitElapsed(seconds);
    return FormatIntegers("%.2i:%.2i:%.2i", {f.hours, f.minutes, f.seconds});
}

}  // namespace upgrade
