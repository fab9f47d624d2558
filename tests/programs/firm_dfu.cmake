# Shared by the program checks: runs a program as the build made it (through
# the emulator of a cross build), and makes the demo's firm.dfu with dfufile.
#
#   EMULATOR  the cross build's CMAKE_CROSSCOMPILING_EMULATOR with | for ;
#             (empty for a native build)
#   DFUFILE   the dfufile program

string(REPLACE "|" ";" emulator "${EMULATOR}")

# Runs PROGRAM ARGS... in WORK; sets <prefix>_status, <prefix>_out, <prefix>_err.
function(kvx_run prefix program)
  execute_process(COMMAND ${emulator} ${program} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${prefix}_status "${status}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

# firm.dfu in WORK/FOLDER: 40 KiB of the demo's text at 0x08000000 in memory
# 0, "ostrel", as tools/demo.sh makes it. The same bytes on every system.
function(kvx_make_firm_dfu folder)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/${folder})
  string(REPEAT "kvx demo firmware image " 1707 text)
  string(SUBSTRING "${text}" 0 40960 text)
  file(WRITE ${WORK}/${folder}/firm.bin "${text}")
  kvx_run(build ${DFUFILE} build -o ${folder}/firm.dfu --target 0 ostrel --element 0x08000000 ${folder}/firm.bin)
  if(NOT build_status STREQUAL "0")
    message(FATAL_ERROR "dfufile build ended with ${build_status}:\n${build_out}${build_err}")
  endif()
endfunction()
