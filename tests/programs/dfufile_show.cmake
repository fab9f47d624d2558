# cmake -DEMULATOR=... -DDFUFILE=... -DWORK=... -DEXPECTED=... -P dfufile_show.cmake
# dfufile show prints the demo's firm.dfu as EXPECTED says, byte for byte, on
# every system the programs are built for.
include(${CMAKE_CURRENT_LIST_DIR}/firm_dfu.cmake)

kvx_make_firm_dfu(.)
kvx_run(show ${DFUFILE} show firm.dfu)
file(READ ${EXPECTED} expected)
if(NOT show_status STREQUAL "0" OR NOT show_err STREQUAL "" OR NOT show_out STREQUAL expected)
  message(FATAL_ERROR "dfufile show firm.dfu ended with ${show_status}\nstandard error:\n${show_err}\n"
                      "standard output:\n${show_out}\nexpected:\n${expected}")
endif()
