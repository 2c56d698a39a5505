# find_package(Torvex): the torvex tool of this installation as Torvex::torvex, and
# torvex_add_launcher() (see TorvexFunctions.cmake beside this file).
get_filename_component(_torvex_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET Torvex::torvex)
  # The tool runs on the machine that builds, whatever the project builds for.
  if(EXISTS "${_torvex_prefix}/bin/torvex.exe")
    set(_torvex_tool "${_torvex_prefix}/bin/torvex.exe")
  else()
    set(_torvex_tool "${_torvex_prefix}/bin/torvex")
  endif()
  add_executable(Torvex::torvex IMPORTED)
  set_target_properties(Torvex::torvex PROPERTIES IMPORTED_LOCATION "${_torvex_tool}")
  unset(_torvex_tool)
endif()
set(TORVEX_EXECUTABLE Torvex::torvex)
include("${CMAKE_CURRENT_LIST_DIR}/TorvexFunctions.cmake")
unset(_torvex_prefix)
