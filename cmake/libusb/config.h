/* What libusb's own configure would find for a MinGW-w64 build aimed at
   64-bit Windows: written by hand, since the sources come without their
   configure script's output and the cross build runs no configure. */
#pragma once

/* The Windows backends (WinUSB, libusbK, HID, UsbDk), their event loop and
   their threads. */
#define PLATFORM_WINDOWS 1

/* Vista is the oldest Windows that libusb 1.0.27 supports. */
#define _WIN32_WINNT _WIN32_WINNT_VISTA

/* Only the functions libusb-1.0.def lists leave the DLL. */
#define DEFAULT_VISIBILITY __attribute__((visibility("default")))

/* libusb's log messages, off until LIBUSB_DEBUG or libusb_set_option asks. */
#define ENABLE_LOGGING 1

#define PRINTF_FORMAT(a, b) __attribute__((__format__(__printf__, a, b)))

/* MinGW-w64 declares struct timespec in <time.h> and has <sys/time.h>;
   no clock_gettime is used, so libusb keeps its QueryPerformanceCounter
   clock. */
#define HAVE_STRUCT_TIMESPEC 1
#define HAVE_SYS_TIME_H 1
