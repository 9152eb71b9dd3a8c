# Fuzz.cmake: the libFuzzer entries (HORAL_FUZZ, clang only), and their
# names, which the tests replay as plain programs.
# The fuzz entries: tests/fuzz/fuzz_NAME.cpp, each with its corpus in
# tests/fuzz/corpus/NAME.
set(HORAL_FUZZ_ENTRIES reply tzif nts_ke nts_reply nts_state)
if(HORAL_FUZZ)
  add_custom_target(fuzzers)
  foreach(target ${HORAL_FUZZ_ENTRIES})
    add_executable(fuzz_${target} tests/fuzz/fuzz_${target}.cpp tests/unit/fake_clock.cpp)
    target_link_libraries(fuzz_${target} PRIVATE horal_module)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${target})
  endforeach()
endif()
