# Run at build time by torvex_add_launcher: writes the list of the application directory's files to
# LISTING, but only when it differs from what is there, so that the launcher, which depends on the
# listing, is made again exactly when a file was added or removed (the files' own times cover changes).
#   cmake -DAPP_DIR=<dir> -DLISTING=<file> -P TorvexListing.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES true RELATIVE "${APP_DIR}" "${APP_DIR}/*")
list(SORT files)
string(REPLACE ";" "\n" text "${files}")
set(old "")
if(EXISTS "${LISTING}")
  file(READ "${LISTING}" old)
endif()
if(NOT old STREQUAL "${text}\n")
  file(WRITE "${LISTING}" "${text}\n")
endif()
