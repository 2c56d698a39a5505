# The native side: the torvex tool, its tests, and the tests that drive launchers under Wine.
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
# libzstd as the launcher has it: built by scripts/setup.sh from the same Debian source, without the
# frame formats before v0.8. Debian's own libzstd reads those, and torvex would then accept blocks that
# every launcher refuses.
set(TORVEX_ZSTD_NATIVE "${TORVEX_THIRD_PARTY}/zstd-native")
if(NOT EXISTS "${TORVEX_ZSTD_NATIVE}/libzstd.a")
  message(FATAL_ERROR "${TORVEX_ZSTD_NATIVE}/libzstd.a is missing: run scripts/setup.sh")
endif()
add_library(zstd_native STATIC IMPORTED)
set_target_properties(zstd_native PROPERTIES IMPORTED_LOCATION "${TORVEX_ZSTD_NATIVE}/libzstd.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TORVEX_ZSTD_NATIVE}" INTERFACE_LINK_LIBRARIES Threads::Threads)

if(TORVEX_FUZZ)
  include(cmake/fuzz.cmake)
  return()
endif()

add_library(torvex_core STATIC ${TORVEX_TOOL_SOURCES})
target_compile_options(torvex_core PRIVATE ${TORVEX_WARNINGS})
target_include_directories(torvex_core PUBLIC tool)
target_link_libraries(torvex_core PUBLIC zstd_native ZLIB::ZLIB Threads::Threads)

add_executable(torvex tool/main.cpp)
target_compile_options(torvex PRIVATE ${TORVEX_WARNINGS})
target_link_libraries(torvex PRIVATE torvex_core)
set_target_properties(torvex PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TORVEX_STAGE}/bin")
foreach(shared_file manifest.xml default.ico)
  configure_file("resources/${shared_file}" "${TORVEX_STAGE}/share/torvex/${shared_file}" COPYONLY)
endforeach()
# The guide's cross-compiled CMake project names a MinGW toolchain file: the kit carries the one this
# project builds its own Windows side with, so the example works with the kit alone.
foreach(stage "${TORVEX_STAGE}" "${TORVEX_STAGE}/windows")
  configure_file(cmake/mingw-w64.cmake "${stage}/share/torvex/mingw-w64.cmake" COPYONLY)
endforeach()

install(TARGETS torvex RUNTIME DESTINATION bin)
# find_package(Torvex) for projects that build their launcher with CMake.
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/TorvexConfigVersion.cmake" VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
set(torvex_package_files cmake/TorvexConfig.cmake cmake/TorvexFunctions.cmake cmake/TorvexListing.cmake)
install(FILES ${torvex_package_files} "${CMAKE_BINARY_DIR}/TorvexConfigVersion.cmake" DESTINATION lib/cmake/Torvex)
install(DIRECTORY "${TORVEX_STAGE}/lib/torvex" DESTINATION lib)
install(DIRECTORY "${TORVEX_STAGE}/share/torvex" DESTINATION share)
# The kit's guide: the README less what only the source tree has, with its pictures beside it.
include(cmake/KitGuide.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md)
set(torvex_guide_pictures docs/splash.png docs/demo-window.png)
torvex_kit_guide(README.md "${TORVEX_STAGE}/share/doc/torvex/README.md")
install(FILES "${TORVEX_STAGE}/share/doc/torvex/README.md" DESTINATION share/doc/torvex)
install(FILES ${torvex_guide_pictures} DESTINATION share/doc/torvex/docs)
# The staged trees (the Linux one, and the Windows one beside it) are laid out exactly as an install:
# the CMake package and the guide are there too, so either can be handed over as it is.
foreach(stage "${TORVEX_STAGE}" "${TORVEX_STAGE}/windows")
  foreach(package_file ${torvex_package_files} "${CMAKE_BINARY_DIR}/TorvexConfigVersion.cmake")
    get_filename_component(package_name "${package_file}" NAME)
    configure_file("${package_file}" "${stage}/lib/cmake/Torvex/${package_name}" COPYONLY)
  endforeach()
  if(NOT stage STREQUAL TORVEX_STAGE)
    configure_file("${TORVEX_STAGE}/share/doc/torvex/README.md" "${stage}/share/doc/torvex/README.md" COPYONLY)
  endif()
  foreach(picture ${torvex_guide_pictures})
    configure_file("${picture}" "${stage}/share/doc/torvex/${picture}" COPYONLY)
  endforeach()
endforeach()

enable_testing()
add_subdirectory("${GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
file(GLOB tool_test_sources CONFIGURE_DEPENDS tests/tool/*.cpp)
add_executable(tool_tests ${tool_test_sources})
# The writers' pacing holds no system calls: its decisions are tested here, natively.
target_sources(tool_tests PRIVATE payload/writer_pacing.cpp)
target_compile_options(tool_tests PRIVATE ${TORVEX_WARNINGS})
target_link_libraries(tool_tests PRIVATE torvex_core gtest gtest_main)
add_test(NAME tool_tests COMMAND tool_tests)
set_tests_properties(tool_tests PROPERTIES ENVIRONMENT "TORVEX_BIN=${TORVEX_STAGE}/bin/torvex")

include(cmake/wine-tests.cmake)

# The fuzz target of the tool's readers, built with clang in a build of its own (scripts/build.sh
# makes it in build/fuzz): a bounded run of it, from seeds made here and the regression seeds kept in
# tests/fuzz/regressions. TORVEX_FUZZ_RUNS (default 20000) and TORVEX_FUZZ_SECONDS (default 180)
# bound it.
set(TORVEX_FUZZ_BUILD "${TORVEX_BUILD_DIR}/fuzz" CACHE PATH "The build with -DTORVEX_FUZZ=ON")
add_test(NAME tool_fuzz COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/run_fuzz.py")
set_tests_properties(tool_fuzz PROPERTIES TIMEOUT 900
  ENVIRONMENT "${TORVEX_TEST_ENV};TORVEX_FUZZER=${TORVEX_FUZZ_BUILD}/torvex_fuzz")

# The demo's launcher, made the way a project of our users makes its own: with torvex_add_launcher.
set(TORVEX_EXECUTABLE torvex)
include(cmake/TorvexFunctions.cmake)
torvex_add_launcher(TorvexDemo
  APP_DIR "${TORVEX_WIN_BUILD}/demo-app" MAIN demo.exe OUTPUT "${TORVEX_BUILD_DIR}/demo/TorvexDemo.exe"
  PRODUCT "Torvex Demo" COMPANY Torvex VERSION 1.0.0 SPLASH demo/splash.png ICON demo/demo.ico)
