// What the cli suites need to know of the system they run on, said once for
// the tests that run on POSIX and on Windows alike.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/utf8_path.h"

namespace kvxflash::testing {

// Where written bytes vanish: a device, written directly and never replaced.
#ifdef _WIN32
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

// The null device is a device still, whoever runs the test.
inline void ExpectNullDeviceIsStillADevice() {
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(kNullDevice, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
    // Windows: NUL is a name of the system's, in no folder; nothing can
    // replace it.
}

inline constexpr const char* kNoSymlinks =
    "no symbolic link can be made here (Windows asks a privilege for one; Wine makes none)";

// Makes a symbolic link at `link` to `target`, which need not exist; false
// where the system lets a test make none.
inline bool MakeSymlink(const std::string& target, const std::string& link) {
    std::error_code ec;
    std::filesystem::create_symlink(platform::Utf8Path(target), platform::Utf8Path(link), ec);
    return !ec;
}

// Whether links can be made in `folder` (a probe is made and removed).
inline bool SymlinksCanBeMade(const std::string& folder) {
    const std::string probe = platform::Utf8Name(platform::Utf8Path(folder) / ".symlink-probe");
    if (!MakeSymlink("nowhere", probe)) return false;
    std::error_code ec;
    std::filesystem::remove(platform::Utf8Path(probe), ec);
    return true;
}

}  // namespace kvxflash::testing
