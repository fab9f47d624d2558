// The figures behind the progress displays of a run: the transferred-size
// line and the elapsed-time line (the step numbers of the bar text are the
// run's plan's, run::Interpreter::StepOf). Pure functions, so each figure
// is checked without a window.
#pragma once

#include <cstdint>
#include <string>

namespace upgrade {

// How much of an image of `size` bytes a pass at `percent` has moved. The
// products are taken in 64 bits, so the quotients are exact for every 32-bit
// size (and for a percentage above 100 that a library might report).
struct TransferFigures {
    std::uint64_t doneKb;
    std::uint64_t doneBytes;
    std::uint32_t totalKb;  // size >> 10
    std::uint32_t totalBytes;
};
TransferFigures TransferredSoFar(std::uint32_t size, std::uint8_t percent);

// "%i KB(%i Bytes) of %i KB(%i Bytes)"
std::string TransferLine(const TransferFigures& figures);
// "0 KB(0 Bytes) of %i KB(%i Bytes)": a file about to be written.
std::string TransferTotalLine(std::uint32_t size);

// Hours modulo 24 (whole days are not shown), minutes and seconds modulo 60,
// all with division truncating toward zero, so a negative difference (the
// clock set back) gives negative fields.
struct ElapsedFields {
    std::int32_t hours;
    std::int32_t minutes;
    std::int32_t seconds;
};
ElapsedFields SplitElapsed(std::int64_t seconds);
// "%.2i:%.2i:%.2i", e.g. 01:03:04 or 00:-01:-05.
std::string ElapsedText(std::int64_t seconds);

}  // namespace upgrade
