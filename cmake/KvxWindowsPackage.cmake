# The Windows zip (cpack, in the build folder):
#
#   kvx-flash-<version>-windows-x86_64.zip
#     kvx-flash-<version>-windows-x86_64/
#       kvx-flash.exe  dfufile.exe   the programs, their C++ runtime inside
#       libusb-1.0.dll               libusb, built from its sources (LGPL-2.1)
#       README.txt                   packaging/README.windows
#       LICENSE.txt                  ours (MIT)
#       COPYING-libusb.txt           libusb's licence, the LGPL-2.1
#
# Only this component goes in: the man pages and the bin/ layout of the other
# install rules are for Linux. Included from the top CMakeLists.txt on Windows.

set(kvx_libusb_dll ${KVX_WINDOWS_DEPS}/bin/libusb-1.0.dll)
set(kvx_libusb_licence ${KVX_WINDOWS_DEPS}/share/doc/libusb/COPYING)
foreach(file IN ITEMS ${kvx_libusb_dll} ${kvx_libusb_licence})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: tools/windows.sh builds libusb into KVX_WINDOWS_DEPS")
  endif()
endforeach()

install(TARGETS kvx-flash dfufile RUNTIME DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
install(FILES ${kvx_libusb_dll} DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.windows DESTINATION . RENAME README.txt COMPONENT windows
        EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT windows EXCLUDE_FROM_ALL)
install(FILES ${kvx_libusb_licence} DESTINATION . RENAME COPYING-libusb.txt COMPONENT windows EXCLUDE_FROM_ALL)
unset(kvx_libusb_dll)
unset(kvx_libusb_licence)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kvx-flash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kvx-flash-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL windows)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
