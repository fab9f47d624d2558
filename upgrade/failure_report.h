// The text that explains a failed erase or write operation, built from its
// operation record alone: error, operation, transfer size, the device's DFU
// state and status, the library's request, block, length and percentage,
// one line each, every line ending with a newline.
#pragma once

#include <string>

#include "dfulib/records.h"

namespace upgrade {

std::string FormatOperationFailure(const dfulib::OperationContext& ctx);

}  // namespace upgrade
