// Every entry the window reads from lang.ini, with its built-in default: the
// list that the shipped lang.ini and its English twin must both hold.
#pragma once

#include <cstdint>
#include <vector>

struct LangEntry {
    const char* section;
    const char* key;
    const char* defaultText;
};

// In the order they are read.
std::vector<LangEntry> LangTextEntries();

// The longest pause between two package files that control/9000 may ask
// for: a value past it (or past 32 bits) is taken as this, not wrapped.
inline constexpr std::uint32_t kMaxFilePauseMs = 10u * 60u * 1000u;
