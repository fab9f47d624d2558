/*
 * Gives fixed answers without asking the system.
 */
#include "dfulib/usb/control_limit.h"

namespace dfulib {

std::size_t SystemControlTransferLimit() { return 4096; }

bool SystemCanResetPort() { return false; }

}  // namespace dfulib
