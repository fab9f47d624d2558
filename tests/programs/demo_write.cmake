# cmake -DEMULATOR=... -DDFUFILE=... -DKVX_FLASH=... -DWORK=... -P demo_write.cmake
# The demo as the README shows it, in a folder with Cyrillic letters in its
# name: kvx-flash --demo=3 write --all writes firm.dfu into three simulated
# devices and ends with three verified result lines, and its --json report,
# beside the file, says the run finished well.
include(${CMAKE_CURRENT_LIST_DIR}/firm_dfu.cmake)

set(folder "Ёлка")
kvx_make_firm_dfu(${folder})
kvx_run(write ${KVX_FLASH} --demo=3 write --all --json ${folder}/отчёт.json ${folder}/firm.dfu)
if(NOT write_status STREQUAL "0" OR NOT write_err STREQUAL "")
  message(FATAL_ERROR "kvx-flash ended with ${write_status}\nstandard error:\n${write_err}\n"
                      "standard output:\n${write_out}")
endif()
# Progress lines come and go between them; each device's result line says
# what it wrote and verified, and the last line is one of them.
string(REPLACE ";" "," text "${write_out}")
string(REGEX MATCHALL "[^\n]+" lines "${text}")
set(results "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(1-[1-3]) [0-9]+ ok [^:]+: 40960 bytes written, 0 unchanged, 40960 verified")
    list(APPEND results ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT results)
list(GET lines -1 last)
if(NOT results STREQUAL "1-1;1-2;1-3" OR NOT last MATCHES " ok .* 40960 verified")
  message(FATAL_ERROR "kvx-flash does not end with a verified result line for each of the three devices:\n"
                      "${write_out}")
endif()
file(READ "${WORK}/${folder}/отчёт.json" report)
if(NOT report MATCHES "\"exit_status\": 0" OR NOT report MATCHES "\"finished\": true")
  message(FATAL_ERROR "the report does not say the run finished well:\n${report}")
endif()
