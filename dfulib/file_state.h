// Open container files of the library (handles of DFUFILES_OpenExistingDFUFile).
// Each holds the parsed targets; images read from it are copies, so they
// outlive DFUFILES_CloseDFUFile.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "dfulib/dfu_file.h"
#include "dfulib/records.h"

namespace dfulib {

struct FileState {
    std::mutex mutex;
    std::map<FileHandle, DfuFile> files;
    std::uint32_t next = 0;
};

}  // namespace dfulib
