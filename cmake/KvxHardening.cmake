# Release-type builds get the hardening a Debian package built with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all gets on bookworm: fortified libc
# calls, a strong stack protector, read-only relocations bound at start-up,
# and a position-independent executable. Debug builds, and with them the
# sanitizer and fuzzer presets, go without: _FORTIFY_SOURCE needs optimisation
# and would stand in the way of the sanitizers' own checks of the same calls.

option(KVX_HARDENING "Give release-type builds the distribution's hardening flags" ON)

if(KVX_HARDENING AND NOT KVX_SANITIZE AND NOT KVX_FUZZ)
  set(kvx_release_config "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  # Some toolchains predefine _FORTIFY_SOURCE; undefining it first keeps a
  # redefinition warning out of -Werror builds.
  add_compile_options("$<${kvx_release_config}:-U_FORTIFY_SOURCE>" "$<${kvx_release_config}:-D_FORTIFY_SOURCE=2>"
                      "$<${kvx_release_config}:-fstack-protector-strong>")
  add_link_options("$<${kvx_release_config}:-Wl,-z,relro,-z,now>")

  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  unset(kvx_release_config)
endif()
