# find_package(Torvex): the torvex tool of this installation as Torvex::torvex, and
# torvex_add_launcher() (see TorvexFunctions.cmake beside this file).
#
# torvex runs on the machine that builds. A project cross-compiled for Windows usually has a toolchain
# file with CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY, which confines find_package to the target's root:
# there, find it with find_package(Torvex 1 REQUIRED NO_CMAKE_FIND_ROOT_PATH) and CMAKE_PREFIX_PATH
# pointing at the kit (or give -DTorvex_DIR=<kit>/lib/cmake/Torvex).
get_filename_component(_torvex_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET Torvex::torvex)
  # The tool runs on the machine that builds, whatever the project builds for.
  if(EXISTS "${_torvex_prefix}/bin/torvex.exe")
    set(_torvex_tool "${_torvex_prefix}/bin/torvex.exe")
  else()
    set(_torvex_tool "${_torvex_prefix}/bin/torvex")
  endif()
  add_executable(Torvex::torvex IMPORTED)
  # Never run through the project's CMAKE_CROSSCOMPILING_EMULATOR: it is a program of this machine.
  set_target_properties(Torvex::torvex PROPERTIES IMPORTED_LOCATION "${_torvex_tool}" CROSSCOMPILING_EMULATOR "")
  unset(_torvex_tool)
endif()
set(TORVEX_EXECUTABLE Torvex::torvex)
include("${CMAKE_CURRENT_LIST_DIR}/TorvexFunctions.cmake")
unset(_torvex_prefix)
