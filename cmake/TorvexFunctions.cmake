# torvex_add_launcher: a one-file launcher of an application, built by `torvex build` as part of a
# CMake build and rebuilt whenever the application, its splash or its icon change.
#
#   torvex_add_launcher(<name> APP_DIR <dir> MAIN <path relative to APP_DIR>
#       [OUTPUT <file.exe>]                      default: <current binary dir>/<name>.exe
#       [PRODUCT <text>] [COMPANY <text>] [VERSION <text>] [FILE_VERSION <text>] [PRODUCT_VERSION <text>]
#       [FILE_DESCRIPTION <text>] [COPYRIGHT <text>]
#       [SPLASH <file.png>] [SPLASH_UNTIL signal|window] [SPLASH_TIMEOUT <seconds>] [ICON <file.ico>]
#       [CHECK full|quick] [TARGET_TEMPLATE <template>] [SUBSYSTEM console|windows] [ARGS <text>]
#       [LEVEL <n>] [THREADS <n>] [WINDOW_LOG <n>] [PAYLOAD_PLACEMENT image|overlay|auto]
#       [UNPACK_THREADS <n>|auto]
#       [REMOVE_AFTER_EXIT] [REMOVE_OLD_VERSIONS] [ACCEPT_SHARED_TARGET] [NO_ERROR_BOX]
#       [EXCLUDE <pattern>...]                   what stays out of the payload (--exclude, each)
#       [DEPENDS <targets or files>...])         what produces the application, when the build does
#
# It adds the target <name> (built by default) and the output file. The options mean what the same
# options of `torvex build` mean (`torvex build --help`). TORVEX_EXECUTABLE names the torvex to run.
set(_torvex_functions_dir "${CMAKE_CURRENT_LIST_DIR}")

function(torvex_add_launcher name)
  set(valued APP_DIR MAIN OUTPUT PRODUCT COMPANY VERSION FILE_VERSION PRODUCT_VERSION FILE_DESCRIPTION COPYRIGHT
      SPLASH SPLASH_UNTIL SPLASH_TIMEOUT ICON CHECK TARGET_TEMPLATE SUBSYSTEM ARGS LEVEL THREADS WINDOW_LOG
      PAYLOAD_PLACEMENT UNPACK_THREADS)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REMOVE_AFTER_EXIT;REMOVE_OLD_VERSIONS;ACCEPT_SHARED_TARGET;NO_ERROR_BOX" "${valued}" "DEPENDS;EXCLUDE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "torvex_add_launcher(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_APP_DIR OR NOT arg_MAIN)
    message(FATAL_ERROR "torvex_add_launcher(${name}): APP_DIR and MAIN are required")
  endif()
  if(NOT TORVEX_EXECUTABLE)
    message(FATAL_ERROR "torvex_add_launcher(${name}): TORVEX_EXECUTABLE is not set (find_package(Torvex) sets it)")
  endif()
  get_filename_component(app_dir "${arg_APP_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT arg_OUTPUT)
    set(arg_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  endif()
  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  set(command build --quiet --app-dir "${app_dir}" --main "${arg_MAIN}" -o "${output}")
  set(inputs "${app_dir}/${arg_MAIN}")
  foreach(option ${valued})
    if(option MATCHES "^(APP_DIR|MAIN|OUTPUT)$" OR NOT DEFINED arg_${option})
      continue()
    endif()
    set(value "${arg_${option}}")
    if(option STREQUAL "SPLASH" OR option STREQUAL "ICON")
      get_filename_component(value "${value}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND inputs "${value}")
    endif()
    string(TOLOWER "${option}" flag)
    string(REPLACE "_" "-" flag "${flag}")
    list(APPEND command "--${flag}" "${value}")
  endforeach()
  if(arg_REMOVE_AFTER_EXIT)
    list(APPEND command --remove-after-exit)
  endif()
  if(arg_REMOVE_OLD_VERSIONS)
    list(APPEND command --remove-old-versions)
  endif()
  if(arg_ACCEPT_SHARED_TARGET)
    list(APPEND command --accept-shared-target)
  endif()
  if(arg_NO_ERROR_BOX)
    list(APPEND command --no-error-box)
  endif()
  foreach(pattern ${arg_EXCLUDE})
    list(APPEND command --exclude "${pattern}")
  endforeach()
  # Every file of the application that exists when CMake runs, so a changed file makes the launcher
  # again; files made by the build itself come in through DEPENDS.
  file(GLOB_RECURSE app_files CONFIGURE_DEPENDS "${app_dir}/*")
  # A removed file changes no file's time: the directory's listing, taken at every build and rewritten
  # only when it differs, makes the launcher again then too, so it never ships a deleted file.
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${name}.app-listing")
  add_custom_target(${name}_listing
    COMMAND "${CMAKE_COMMAND}" -DAPP_DIR=${app_dir} -DLISTING=${listing} -P "${_torvex_functions_dir}/TorvexListing.cmake"
    BYPRODUCTS "${listing}"
    COMMENT ""
    VERBATIM)
  if(arg_DEPENDS)
    foreach(dependency ${arg_DEPENDS})
      if(TARGET ${dependency})
        add_dependencies(${name}_listing ${dependency})
      endif()
    endforeach()
  endif()
  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    COMMAND ${TORVEX_EXECUTABLE} ${command}
    DEPENDS ${inputs} ${app_files} "${listing}" ${arg_DEPENDS} ${TORVEX_EXECUTABLE}
    COMMENT "Building the one-file launcher ${output}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  add_dependencies(${name} ${name}_listing)
endfunction()
