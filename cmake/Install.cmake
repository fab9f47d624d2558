# Installation and the Debian package.
#
# The program reads lang.ini and the package files from its own folder, so
# the executable and lang.ini live together in a folder of their own,
# lib/kvx_downloader/, and bin/kvx_downloader is a symbolic link to it (the
# program finds its folder through /proc/self/exe, which names the link's
# target). Included from app/CMakeLists.txt, after the kvx_downloader target.

set(KVX_INSTALL_APPDIR lib/kvx_downloader)

install(TARGETS kvx_downloader RUNTIME DESTINATION ${KVX_INSTALL_APPDIR})
install(FILES ${PROJECT_SOURCE_DIR}/res/lang.ini DESTINATION ${KVX_INSTALL_APPDIR})

# A relative link, so the tree works under any prefix and inside the package.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin-link)
file(CREATE_LINK ../${KVX_INSTALL_APPDIR}/kvx_downloader ${CMAKE_CURRENT_BINARY_DIR}/bin-link/kvx_downloader
     SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bin-link/kvx_downloader DESTINATION bin)

install(FILES ${PROJECT_SOURCE_DIR}/res/kvx_downloader.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/res/kvx_downloader.png DESTINATION share/icons/hicolor/48x48/apps)
# udev reads lib/udev/rules.d under /usr (and /etc/udev/rules.d); a rule
# installed under another prefix must be copied there by hand.
install(FILES ${PROJECT_SOURCE_DIR}/res/70-kvx-downloader.rules DESTINATION lib/udev/rules.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvx-downloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Writes firmware into a GPS device in USB DFU mode")
set(CPACK_PACKAGE_DESCRIPTION
    "kvx_downloader finds a GPS device attached in USB DFU mode, reads its memory map, and writes the package files firm.dfu or firm2.dfu, fdata.dfu and file3.dfu that lie beside the executable (/usr/lib/kvx_downloader/) into it.")
set(CPACK_PACKAGE_CONTACT "kvx_downloader maintainers <maintainers@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6widgets6, libusb-1.0-0")
set(CPACK_STRIP_FILES ON)
include(CPack)
