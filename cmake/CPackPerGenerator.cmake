# CPACK_PROJECT_CONFIG_FILE: cpack reads this once per generator, with
# CPACK_GENERATOR naming the one at hand.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

  # The version lives in project(VERSION); the changelog and the AppStream
  # release are written by hand, so a package refuses to carry a version
  # they do not name.
  file(STRINGS ${CPACK_KVX_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
  if(NOT changelog_top MATCHES "^kvx-downloader \\(${CPACK_PACKAGE_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with \"${changelog_top}\", not with version "
                        "${CPACK_PACKAGE_VERSION} of project(VERSION): add an entry for it")
  endif()
  file(READ ${CPACK_KVX_SOURCE_DIR}/res/org.example.kvx_downloader.metainfo.xml metainfo)
  if(NOT metainfo MATCHES "<releases>[ \t\r\n]*<release version=\"${CPACK_PACKAGE_VERSION}\"")
    message(FATAL_ERROR "res/org.example.kvx_downloader.metainfo.xml: the first <release> is not version "
                        "${CPACK_PACKAGE_VERSION} of project(VERSION): add one for it")
  endif()
elseif(CPACK_GENERATOR MATCHES "^(TGZ|TXZ|TBZ2|ZIP|7Z)$")
  # The portable folder: its own component only, in one folder named like
  # the archive, with no prefix in between.
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL portable)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_KVX_PORTABLE_NAME})
endif()
