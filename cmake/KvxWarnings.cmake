# Warnings are errors in our own code; third-party headers come in as system
# headers and are not judged.
add_library(kvx_warnings INTERFACE)
target_compile_options(kvx_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough)
