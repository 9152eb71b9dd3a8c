# Flags.cmake: what horal's own targets are compiled and linked with, in
# one interface target, horal_flags: the warnings, -Werror on request, and
# the hardening of an optimised build. The instruments of a sanitizer or
# fuzz build reach every target (the interposer leaves them out itself);
# the warnings and the hardening reach only the targets that link
# horal_flags: the modules, the program, the NTS modules and the unit
# tests, not the test interposer or the fuzz entries.
add_library(horal_flags INTERFACE)
target_compile_options(horal_flags INTERFACE -Wall -Wextra -Wshadow -Wconversion -Wformat=2)
if(HORAL_WERROR)
  target_compile_options(horal_flags INTERFACE -Werror)
endif()
# Every optimised build (Release, RelWithDebInfo, MinSizeRel, a
# distribution's None) carries the hardening of Debian's dpkg-buildflags
# with hardening=+all: fortified calls, stack protector, format checks, PIE
# and an immediately bound, read-only relocation table. Each kind only
# where the distributor's flags (or the compiler's own defaults) give none
# of it: theirs are kept as they are, never lowered or defined twice.
if(HORAL_SANITIZE AND HORAL_TSAN)
  message(FATAL_ERROR "HORAL_SANITIZE and HORAL_TSAN are two builds: choose one")
endif()
# Either sanitizer: an instrumented build.
set(HORAL_INSTRUMENTED OFF)
if(HORAL_SANITIZE OR HORAL_TSAN)
  set(HORAL_INSTRUMENTED ON)
endif()
if(NOT HORAL_INSTRUMENTED AND NOT HORAL_FUZZ)
  include(CheckCSourceCompiles)
  include(CheckCXXSourceCompiles)
  include(CheckCCompilerFlag)
  include(CheckCXXCompilerFlag)
  set(optimised $<NOT:$<CONFIG:Debug>>)
  # The flags an optimised build compiles with: the build type's, or
  # Release's where the generator chooses per build.
  set(flags_config RELEASE)
  if(CMAKE_BUILD_TYPE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    string(TOUPPER "${CMAKE_BUILD_TYPE}" flags_config)
  endif()
  set(given_flags "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${flags_config}} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${flags_config}}")
  # _FORTIFY_SOURCE: from the flags or predefined by the compiler (as
  # Ubuntu's does when optimising), either language.
  # Checked again at each configure: the flags may have changed.
  unset(HORAL_C_NEEDS_FORTIFY CACHE)
  unset(HORAL_CXX_NEEDS_FORTIFY CACHE)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_C_FLAGS_${flags_config}}")
  check_c_source_compiles("#ifdef _FORTIFY_SOURCE\n#error given\n#endif\nint main(void) { return 0; }"
                          HORAL_C_NEEDS_FORTIFY)
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${flags_config}}")
  check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE\n#error given\n#endif\nint main() { return 0; }"
                            HORAL_CXX_NEEDS_FORTIFY)
  unset(CMAKE_REQUIRED_FLAGS)
  if(HORAL_C_NEEDS_FORTIFY)
    target_compile_options(horal_flags INTERFACE "$<$<AND:${optimised},$<COMPILE_LANGUAGE:C>>:-D_FORTIFY_SOURCE=2>")
  endif()
  if(HORAL_CXX_NEEDS_FORTIFY)
    target_compile_options(horal_flags INTERFACE "$<$<AND:${optimised},$<COMPILE_LANGUAGE:CXX>>:-D_FORTIFY_SOURCE=2>")
  endif()
  if(NOT given_flags MATCHES "-f(no-)?stack-protector")
    target_compile_options(horal_flags INTERFACE "$<${optimised}:-fstack-protector-strong>")
  endif()
  if(NOT given_flags MATCHES "-f(no-)?stack-clash-protection")
    target_compile_options(horal_flags INTERFACE "$<${optimised}:-fstack-clash-protection>")
  endif()
  # Control-flow protection exists for some targets only (clang has none
  # for arm64): only where both compilers take it.
  if(NOT given_flags MATCHES "-f(no-)?cf-protection")
    check_c_compiler_flag(-fcf-protection HORAL_C_CF_PROTECTION)
    check_cxx_compiler_flag(-fcf-protection HORAL_CXX_CF_PROTECTION)
    if(HORAL_C_CF_PROTECTION AND HORAL_CXX_CF_PROTECTION)
      target_compile_options(horal_flags INTERFACE "$<${optimised}:-fcf-protection>")
    endif()
  endif()
  target_compile_options(horal_flags INTERFACE "$<${optimised}:-Wformat;-Werror=format-security>")
  if(NOT "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" MATCHES "relro")
    target_link_options(horal_flags INTERFACE "$<${optimised}:LINKER:-z,relro,-z,now>")
  endif()
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

if(HORAL_SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined,float-cast-overflow
                     -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${sanitize_flags})
  add_link_options(${sanitize_flags})
endif()
if(HORAL_TSAN)
  # Every value one source's thread writes and another reads: a report
  # ends the test that runs into it.
  set(tsan_flags -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${tsan_flags})
  add_link_options(${tsan_flags})
endif()

if(HORAL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
