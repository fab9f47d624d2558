# --help and --version must answer without a display: the tests run the
# program with DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset, where a
# window or a QGuiApplication would end the process with an error.
function(kvx_expect_output name argument expected)
  kvx_expect_program_output(${name} kvx_downloader "${argument}" "${expected}")
endfunction()

function(kvx_expect_program_output name target argument expected)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${target}>" "-DARGUMENT=${argument}"
                   "-DEXPECTED=${expected}" -P ${PROJECT_SOURCE_DIR}/cmake/ExpectOutput.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 30 ENVIRONMENT_MODIFICATION
                       "DISPLAY=unset:;WAYLAND_DISPLAY=unset:;QT_QPA_PLATFORM=unset:")
endfunction()

kvx_expect_output(kvx_downloader.help --help "--version.*--demo.*--demo=FILE")
string(REPLACE "." "\\." kvx_version_pattern "${PROJECT_VERSION}")
kvx_expect_output(kvx_downloader.version --version "^kvx_downloader ${kvx_version_pattern}")
# One meaning per short option in every program: -V the version, -v verbose.
kvx_expect_output(kvx_downloader.version_short -V "^kvx_downloader ${kvx_version_pattern}")
kvx_expect_program_output(dfufile.version_short dfufile -V "^dfufile ${kvx_version_pattern}")
kvx_expect_program_output(kvx-flash.version_short kvx-flash -V "^kvx-flash ${kvx_version_pattern}")
unset(kvx_version_pattern)
