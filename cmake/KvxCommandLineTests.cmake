# --help and --version must answer without a display: the tests run the
# program with DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset, where a
# window or a QGuiApplication would end the process with an error.
function(kvx_expect_output name argument expected)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:kvx_downloader>" "-DARGUMENT=${argument}"
                   "-DEXPECTED=${expected}" -P ${PROJECT_SOURCE_DIR}/cmake/ExpectOutput.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 30 ENVIRONMENT_MODIFICATION
                       "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endfunction()

kvx_expect_output(kvx_downloader.help --help "--version.*--demo.*--demo=FILE")
string(REPLACE "." "\\." kvx_version_pattern "${PROJECT_VERSION}")
kvx_expect_output(kvx_downloader.version --version "^kvx_downloader ${kvx_version_pattern}")
unset(kvx_version_pattern)
