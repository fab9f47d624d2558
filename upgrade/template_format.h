// Our own filling of the printf-like patterns of the upgrade displays. Two of
// them (the erase and write bar texts) come from lang.ini, which anyone may
// edit, so they are never handed to printf: a pattern can only ever read the
// integers it is given, and only as integers.
//
// What a pattern may hold:
//   %i    the next integer, plain decimal with a leading '-' when negative
//   %.2i  the next integer with at least two digits, zero-padded (-01, 07, 123)
//   %%    one percent sign
// Everything else is text and is copied as it stands, including any other
// conversion ("%d", "%s", "%5i", "%.3i", "%n" stay exactly as typed) and a
// lone '%' at the end. Once the integers are used up, a further %i or %.2i
// is copied as typed too, so a template with a fourth placeholder shows that
// placeholder rather than reading anything that was not given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace upgrade {

std::string FormatIntegers(std::string_view pattern, std::initializer_list<std::int64_t> values);

}  // namespace upgrade
