# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (GCC with POSIX
# threads, which std::thread and std::mutex need), and runs what the build
# runs -- the test suites and gtest's test discovery -- under Wine.
#
#   KVX_WINDOWS_DEPS  the prefix tools/windows.sh fills with what the build
#                     takes for Windows: libusb (built from its sources, with
#                     a pkg-config file), GoogleTest (built from Debian's
#                     sources), and the header-only CLI11 and nlohmann-json
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kvx_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kvx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kvx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kvx_mingw}-windres)

# Libraries, headers and packages come from the MinGW sysroot and the
# prefix only, never from the build machine's /usr; so does pkg-config.
set(CMAKE_FIND_ROOT_PATH /usr/${kvx_mingw} ${KVX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile reads this file again, without the cache, and must not undo it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KVX_WINDOWS_DEPS)
if(KVX_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${KVX_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# -O2, as the Linux builds have, not CMake's -O3: GCC 12 at -O3 warns wrongly
# (-Wrestrict) about "text" + std::string.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the C compiler for a Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the C++ compiler for a Release build")

# The programs carry their C++ runtime, libgcc and winpthread inside, so the
# zip runs on a Windows without MinGW's DLLs; libusb-1.0.dll goes beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine in a prefix of the build's own (made on first use), without its debug
# chatter or its offers to install Mono and Gecko, finding libusb-1.0.dll in
# the prefix above, and reading the arguments it is given as UTF-8 (Wine
# takes them in the locale's encoding) whatever the caller's locale.
find_program(KVX_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
    "WINEPATH=${KVX_WINDOWS_DEPS}/bin" LC_ALL=C.UTF-8 ${KVX_WINE})
