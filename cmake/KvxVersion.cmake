# The version in project(VERSION), compiled in for --version: link
# kvx_version and #include "kvx_version.h". The package takes it from there
# too, and cpack refuses to build one whose changelog or AppStream release
# names another (cmake/CPackPerGenerator.cmake).
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvx_version.h.in ${PROJECT_BINARY_DIR}/generated/kvx_version.h @ONLY)
add_library(kvx_version INTERFACE)
target_include_directories(kvx_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
