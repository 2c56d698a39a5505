# The Windows side: the launcher (a library for the tests, and the kit's launcher image that
# `torvex build` finishes), the test programs that run under Wine, and the Windows build of torvex.
# Two builds of one commit give the same image, so every torvex of a version makes the same launcher
# from the same inputs: no link time in the headers (the PE checksum then follows), and no build
# folder's path in the code (an assertion's file name would carry it).
set(TORVEX_REPRODUCIBLE_LINK -Wl,--no-insert-timestamp)
set(TORVEX_REPRODUCIBLE_COMPILE "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
add_compile_options(${TORVEX_REPRODUCIBLE_COMPILE})
add_library(zstd_decoder STATIC IMPORTED)
set_target_properties(zstd_decoder PROPERTIES
  IMPORTED_LOCATION "${TORVEX_THIRD_PARTY}/zstd-mingw-decoder/libzstd.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TORVEX_THIRD_PARTY}/zstd-mingw-decoder")

add_library(launcher STATIC
  launcher/diagnostics.cpp launcher/startup.cpp launcher/build_block.cpp launcher/trace.cpp launcher/transient_locks.cpp launcher/elevation.cpp
  launcher/progress_line.cpp
  templates/expand.cpp templates/run_values.cpp
  payload/reader.cpp payload/attached.cpp payload/extract.cpp payload/check_record.cpp payload/removal.cpp payload/directories.cpp payload/checksum.cpp payload/target_lock.cpp payload/unpack_workers.cpp payload/record_files.cpp
  payload/trusted_folders.cpp payload/own_place.cpp payload/unpacking_journal.cpp
  payload/writer_pacing.cpp
  child/command_line.cpp child/supervision.cpp child/console_events.cpp
  static_src/OnefileSplashScreen.cpp)
target_compile_options(launcher PRIVATE -fno-exceptions -fno-rtti -municode ${TORVEX_WARNINGS})
target_link_libraries(launcher PUBLIC zstd_decoder z uuid)
# The system libraries the launcher calls besides kernel32 and the C runtime.
set(launcher_system_libraries user32 gdi32 ole32 shell32 shlwapi advapi32 userenv bcrypt)

# In the kit image those libraries are delay-loaded: Windows resolves a program's imports before any
# of its code runs, and their own imports (under Wine, user32 pulls in version.dll) are looked for
# in the program's folder first. Loaded on first use instead, after the launcher has restricted the
# search to the system folder, nothing can come from the folder a user downloaded it to.
set(launcher_delay_libraries)
foreach(system_library ${launcher_system_libraries})
  set(delay_library "${CMAKE_BINARY_DIR}/delay-imports/lib${system_library}_delay.a")
  add_custom_command(OUTPUT "${delay_library}"
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/delay-import-lib" ${system_library} "${delay_library}"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/delay-import-lib")
  list(APPEND launcher_delay_libraries "${delay_library}")
endforeach()
add_custom_target(launcher_delay_imports DEPENDS ${launcher_delay_libraries})

set(TORVEX_WINDOWS_EXE_FLAGS -static -municode)

# The kit's launcher images: the whole launcher with no resources and no build block yet, once for
# windowed applications (GUI subsystem, wWinMain) and once for console applications (console
# subsystem, wmain); the same code, only the entry point differs. Stripped, because torvex appends
# sections after the last one. Sections sit at page boundaries in the file so the payload is mapped
# straight from the image; with the usual 512-byte file alignment Wine copies every section into
# private memory.
set(kit_link_options ${TORVEX_WINDOWS_EXE_FLAGS} ${TORVEX_REPRODUCIBLE_LINK} -s -Wl,--file-alignment,4096
    -Wl,--section-alignment,4096)
add_executable(kit_launcher WIN32 launcher/entry_windowed.cpp)
add_executable(kit_launcher_console launcher/entry_console.cpp)
foreach(kit kit_launcher kit_launcher_console)
  target_compile_options(${kit} PRIVATE -fno-exceptions -fno-rtti -municode ${TORVEX_WARNINGS})
  target_link_options(${kit} PRIVATE ${kit_link_options})
  target_link_libraries(${kit} PRIVATE launcher ${launcher_delay_libraries})
  add_dependencies(${kit} launcher_delay_imports)
endforeach()
set_target_properties(kit_launcher PROPERTIES OUTPUT_NAME launcher RUNTIME_OUTPUT_DIRECTORY "${TORVEX_STAGE}/lib/torvex")
set_target_properties(kit_launcher_console PROPERTIES OUTPUT_NAME launcher-console
  RUNTIME_OUTPUT_DIRECTORY "${TORVEX_STAGE}/lib/torvex")

# A Windows program of the tests or the demo: the project's warnings, linked statically with a
# Unicode entry point, and the system libraries it calls besides kernel32.
#   torvex_windows_program(NAME [WIN32] SOURCES file... [LIBRARIES lib...])
function(torvex_windows_program name)
  cmake_parse_arguments(PARSE_ARGV 1 program "WIN32" "" "SOURCES;LIBRARIES")
  set(subsystem)
  if(program_WIN32)
    set(subsystem WIN32)
  endif()
  add_executable(${name} ${subsystem} ${program_SOURCES})
  target_compile_options(${name} PRIVATE ${TORVEX_WARNINGS})
  target_link_options(${name} PRIVATE ${TORVEX_WINDOWS_EXE_FLAGS})
  target_link_libraries(${name} PRIVATE ${program_LIBRARIES})
endfunction()

# Test programs.
torvex_windows_program(probe SOURCES tests/probe/probe.cpp LIBRARIES shell32 user32 gdi32 version)

# A DLL that only marks where it was loaded from; copied under system libraries' names by the tests.
add_library(marker_dll SHARED tests/marker/marker.cpp)
target_compile_options(marker_dll PRIVATE ${TORVEX_WARNINGS})
target_link_options(marker_dll PRIVATE -static)
set_target_properties(marker_dll PROPERTIES PREFIX "" OUTPUT_NAME marker)

torvex_windows_program(window_app WIN32 SOURCES tests/window_app/window_app.cpp LIBRARIES user32)
torvex_windows_program(locker SOURCES tests/locker/locker.cpp)
torvex_windows_program(pinger SOURCES tests/pinger/pinger.cpp LIBRARIES user32)
torvex_windows_program(harness SOURCES tests/harness/harness.cpp)

set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory("${GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
file(GLOB unit_test_sources CONFIGURE_DEPENDS tests/unit/*.cpp)
add_executable(launcher_unit_tests ${unit_test_sources})
target_compile_options(launcher_unit_tests PRIVATE ${TORVEX_WARNINGS})
target_link_options(launcher_unit_tests PRIVATE -static)
target_link_libraries(launcher_unit_tests PRIVATE launcher ${launcher_system_libraries} gtest)
target_include_directories(launcher_unit_tests PRIVATE "${TORVEX_THIRD_PARTY}/zstd-mingw-full")

# The demo application.
torvex_windows_program(demo WIN32 SOURCES demo/demo.cpp demo/demo.rc LIBRARIES shell32 user32 gdi32)
set_target_properties(demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/demo-app")

# The benchmarks' reference programs and their tiny application.
# A GUI program like the windowed launcher (its main() is called by the runtime's WinMain).
add_executable(bench_reference WIN32 bench/reference.cpp)
target_link_options(bench_reference PRIVATE -static)
target_link_libraries(bench_reference PRIVATE zstd_decoder z)
add_executable(bench_start_reference WIN32 bench/start_reference.cpp)
add_executable(bench_start_reference_console bench/start_reference.cpp)
target_compile_definitions(bench_start_reference_console PRIVATE START_REFERENCE_CONSOLE)
foreach(reference bench_start_reference bench_start_reference_console)
  target_compile_options(${reference} PRIVATE ${TORVEX_WARNINGS})
  target_link_options(${reference} PRIVATE ${TORVEX_WINDOWS_EXE_FLAGS})
endforeach()
add_executable(bench_tiny_app WIN32 bench/tiny_app.cpp)
target_link_options(bench_tiny_app PRIVATE ${TORVEX_WINDOWS_EXE_FLAGS})

# torvex for Windows: the same tool, with the full libzstd (encoder, threads) built from the same source.
add_executable(torvex_windows tool/main.cpp ${TORVEX_TOOL_SOURCES})
target_compile_options(torvex_windows PRIVATE ${TORVEX_WARNINGS})
target_include_directories(torvex_windows PRIVATE tool "${TORVEX_THIRD_PARTY}/zstd-mingw-full")
target_link_options(torvex_windows PRIVATE -static ${TORVEX_REPRODUCIBLE_LINK})
target_link_libraries(torvex_windows PRIVATE "${TORVEX_THIRD_PARTY}/zstd-mingw-full/libzstd.a" z shell32)
set_target_properties(torvex_windows PROPERTIES OUTPUT_NAME torvex RUNTIME_OUTPUT_DIRECTORY "${TORVEX_STAGE}/windows/bin")
# Its kit beside it, laid out as in an installed tree, copied again whenever the kit image changes.
set(windows_kit_files "${TORVEX_STAGE}/windows/lib/torvex/launcher.exe" "${TORVEX_STAGE}/windows/lib/torvex/launcher-console.exe"
    "${TORVEX_STAGE}/windows/share/torvex/manifest.xml" "${TORVEX_STAGE}/windows/share/torvex/default.ico")
add_custom_command(OUTPUT ${windows_kit_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TORVEX_STAGE}/windows/lib/torvex" "${TORVEX_STAGE}/windows/share/torvex"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:kit_launcher>" "$<TARGET_FILE:kit_launcher_console>"
          "${TORVEX_STAGE}/windows/lib/torvex/"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_SOURCE_DIR}/resources/manifest.xml" "${CMAKE_SOURCE_DIR}/resources/default.ico"
          "${TORVEX_STAGE}/windows/share/torvex/"
  DEPENDS kit_launcher kit_launcher_console "${CMAKE_SOURCE_DIR}/resources/manifest.xml" "${CMAKE_SOURCE_DIR}/resources/default.ico")
add_custom_target(torvex_windows_kit ALL DEPENDS ${windows_kit_files})
