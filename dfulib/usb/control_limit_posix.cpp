/*
 * Takes the limit from the running system's page size, or from kUsbfsControlLimit when sysconf
 * gives none.
 */
#include <unistd.h>

#include "dfulib/usb/control_limit.h"
#include "dfulib/usb_backend.h"

namespace dfulib {

std::size_t SystemControlTransferLimit() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : kUsbfsControlLimit;
}

bool SystemCanResetPort() { return true; }

}  // namespace dfulib
