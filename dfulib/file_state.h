// Open container files of the library (handles of DFUFILES_OpenExistingDFUFile).
#pragma once

namespace dfulib {

struct FileState {};

}  // namespace dfulib
