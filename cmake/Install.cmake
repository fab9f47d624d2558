# Installation, the Debian package and the portable folder.
#
# The program reads lang.ini and the package files from its own folder, so
# the executable and lang.ini live together in a folder of their own,
# lib/kvx_downloader/, and bin/kvx_downloader is a symbolic link to it (the
# program finds its folder through /proc/self/exe, which names the link's
# target). Included from app/CMakeLists.txt, after the kvx_downloader target.
#
#   cpack -G DEB   the Debian package, installed under /usr
#   cpack -G TGZ   the portable folder: the executable, lang.ini, a README
#                  and the licence, for handing out beside a package

# Not CMAKE_INSTALL_LIBDIR: that is lib/<multiarch>/ on Debian when the prefix
# is /usr, and users are told one fixed place to put their package files.
# The FHS allows a program a single folder under /usr/lib.
set(KVX_INSTALL_APPDIR lib/kvx_downloader)
# The program knows it runs from here, not from a portable folder or a build
# tree, by this folder: only then does it read package files from the
# per-user data folder too.
target_compile_definitions(kvx_core PUBLIC KVX_INSTALL_APPDIR="${KVX_INSTALL_APPDIR}")
# lintian looks for the copyright file and the changelog under the package's
# name, which is not the project's.
set(KVX_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvx-downloader)

install(TARGETS kvx_downloader RUNTIME DESTINATION ${KVX_INSTALL_APPDIR})
install(FILES ${PROJECT_SOURCE_DIR}/res/lang.ini ${PROJECT_SOURCE_DIR}/res/lang.en.ini DESTINATION ${KVX_INSTALL_APPDIR})

# A relative link, so the tree works under any prefix and inside the package.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin-link)
file(CREATE_LINK ../${KVX_INSTALL_APPDIR}/kvx_downloader ${CMAKE_CURRENT_BINARY_DIR}/bin-link/kvx_downloader
     SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bin-link/kvx_downloader DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/doc/man/kvx_downloader.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/changelog
        DESTINATION ${KVX_INSTALL_DOCDIR})

install(FILES ${PROJECT_SOURCE_DIR}/res/kvx_downloader.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/res/org.example.kvx_downloader.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
set(kvx_icons ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor)
install(FILES ${PROJECT_SOURCE_DIR}/res/kvx_downloader.png DESTINATION ${kvx_icons}/48x48/apps)
foreach(size IN ITEMS 64 128)
  install(FILES ${PROJECT_SOURCE_DIR}/res/kvx_downloader-${size}.png DESTINATION ${kvx_icons}/${size}x${size}/apps
          RENAME kvx_downloader.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/res/kvx_downloader.svg DESTINATION ${kvx_icons}/scalable/apps)
unset(kvx_icons)

# udev reads lib/udev/rules.d under /usr (and /etc/udev/rules.d), whatever
# the libdir; a rule installed under another prefix must be copied there by
# hand.
install(FILES ${PROJECT_SOURCE_DIR}/res/70-kvx-downloader.rules DESTINATION lib/udev/rules.d)
# The plugdev rule goes with it but stays inert until an administrator copies
# it to /etc/udev/rules.d: any *.rules file in udev's own folders is active.
# Not under doc/, which minimal images leave out.
install(FILES ${PROJECT_SOURCE_DIR}/res/70-kvx-downloader-plugdev.rules
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/kvx-downloader)

# The portable folder: only a component install (cpack -G TGZ) takes these.
install(TARGETS kvx_downloader RUNTIME DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/res/lang.ini ${PROJECT_SOURCE_DIR}/res/lang.en.ini ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT portable
        EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.portable DESTINATION . RENAME README.txt COMPONENT portable
        EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvx-downloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write firmware into a GPS device in USB DFU mode")
# Lines of at most 80 characters: the Debian package shows them as they are.
set(CPACK_PACKAGE_DESCRIPTION
    "kvx_downloader finds a GPS device attached in USB DFU mode, reads its memory
map, and writes the package files (firm.dfu or firm2.dfu, fdata.dfu and
file3.dfu) that lie beside the executable in /usr/lib/kvx_downloader/ into it.

The package also holds kvx-flash, which lists devices and writes such files
from the command line, dfufile, which builds and inspects .dfu files, and a
udev rule that gives the user logged in at the seat access to USB devices in
DFU mode.")
set(CPACK_PACKAGE_CONTACT "kvx_downloader maintainers <maintainers@example.invalid>")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps derives Depends (libc, libstdc++, Qt, libusb) from the
# binaries themselves, with the versions they need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Read by cpack for each generator: the package's prefix and contents, and
# the checks that need the staged tree.
set(CPACK_KVX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_KVX_PORTABLE_NAME kvx-downloader-${PROJECT_VERSION}-portable-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackPerGenerator.cmake)
set(CPACK_KVX_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackFinishStaging.cmake)
include(CPack)
