# The fuzz target of torvex's readers: the functions behind `list`, `verify` and `build
# --payload-block`, fed whatever libFuzzer makes, under the address and undefined-behaviour
# sanitizers. It links the same libzstd as torvex (zstd_native, native.cmake).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TORVEX_FUZZ needs clang for libFuzzer: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
endif()
# Every report of the sanitizers ends the run, so a fault cannot scroll by as a warning.
set(fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

add_library(torvex_core_fuzz STATIC ${TORVEX_TOOL_SOURCES})
target_compile_options(torvex_core_fuzz PRIVATE ${TORVEX_WARNINGS} ${fuzz_sanitizers} -fsanitize=fuzzer-no-link)
target_include_directories(torvex_core_fuzz PUBLIC tool)
target_link_libraries(torvex_core_fuzz PUBLIC zstd_native ZLIB::ZLIB Threads::Threads)

add_executable(torvex_fuzz tests/fuzz/fuzz_readers.cpp)
target_compile_options(torvex_fuzz PRIVATE ${TORVEX_WARNINGS} ${fuzz_sanitizers} -fsanitize=fuzzer)
target_link_options(torvex_fuzz PRIVATE ${fuzz_sanitizers} -fsanitize=fuzzer)
target_link_libraries(torvex_fuzz PRIVATE torvex_core_fuzz)
