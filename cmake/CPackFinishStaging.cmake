# CPACK_PRE_BUILD_SCRIPTS: runs on the staged tree before cpack makes the
# package, and does there what debhelper's dh_strip and dh_compress would do
# for a Debian package, which lintian checks for:
#  - executables lose the .comment and .note sections, which CPACK_STRIP_FILES
#    leaves in (every generator);
#  - manual pages and the changelog are compressed with gzip -9n: maximum
#    compression, and no name or time stamp, so the package is reproducible
#    (DEB only). Every page staged is taken, whichever folder's install() rule
#    put it there.

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic HEX LIMIT 4)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${CPACK_KVX_STRIP} --remove-section=.comment --remove-section=.note ${file}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "strip ${file} failed: ${status}")
    endif()
  endif()
endforeach()

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(KVX_GZIP gzip REQUIRED)
foreach(file IN LISTS staged)
  if(IS_SYMLINK ${file} OR file MATCHES "\\.gz$"
     OR NOT file MATCHES "/share/man/man[^/]*/[^/]+$|/share/doc/[^/]+/changelog$")
    continue()
  endif()
  execute_process(COMMAND ${KVX_GZIP} -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed: ${status}")
  endif()
endforeach()
