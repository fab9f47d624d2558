// The reason line of a failure in a front end's own language: a text per
// failure kind (from lang.ini in the window), its named placeholders filled
// from the failure's values. Qt-free, so the command line can word failures
// the same way.
//
// Placeholders, each written {name}:
//   {address}   0x%08X          Mismatch, Overlap
//   {expected}  0x%02X          Mismatch
//   {read}      0x%02X          Mismatch
//   {status}    the status's name (errTARGET), 0x%02X past the named ones
//   {state}     decimal
//   {file}      as the failure names it
// A placeholder the failure has no value for, an unknown name, and a brace
// without its partner stay exactly as typed: a text from lang.ini is never
// handed to printf and can only ever show these values, as text.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dfulib/failure.h"

namespace upgrade {

// One text per failure kind, indexed by the kind's value. None and Other
// have no text of their own; an empty text leaves its kind to the library's
// sentence.
struct FailureTexts {
    static constexpr std::size_t kKinds = static_cast<std::size_t>(dfulib::FailureKind::Other) + 1;
    std::array<std::string, kKinds> byKind{};

    std::string& operator[](dfulib::FailureKind kind) { return byKind[static_cast<std::size_t>(kind)]; }
    const std::string& operator[](dfulib::FailureKind kind) const {
        return byKind[static_cast<std::size_t>(kind)];
    }
};

// Empty for kind None (nothing failed). The kind's text with its
// placeholders filled; the library's own sentence for kind Other or a kind
// whose text is empty.
std::string FailureReason(const dfulib::Failure& failure, const FailureTexts& texts);

// `pattern` with every {name} that `value` knows replaced by its value; any
// other brace is copied as it stands.
std::string FillPlaceholders(std::string_view pattern,
                             const std::function<std::optional<std::string>(std::string_view)>& value);

}  // namespace upgrade
