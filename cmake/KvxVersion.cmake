# The version in project(VERSION), compiled in: the program's --version, the
# package and the AppStream release all take it from there.
# Link kvx_version and #include "kvx_version.h".
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvx_version.h.in ${PROJECT_BINARY_DIR}/generated/kvx_version.h @ONLY)
add_library(kvx_version INTERFACE)
target_include_directories(kvx_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
