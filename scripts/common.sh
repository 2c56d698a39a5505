# Sourced by the project's scripts (never run): where things are, how a script speaks, and how Wine
# is started. Sets `here` (the repository) and `build` (TORVEX_BUILD_DIR, or build/ in it).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}

# A line to standard error, named after the script (say_as, else the script's file name).
say() { echo "${say_as:-$(basename "$0")}: $*" >&2; }

# The environment every Wine process of the project starts in, unless the caller set it: the
# project's own prefix, no debug channels, and no Mono or Gecko installer offered on a new prefix.
wine_defaults() {
  export WINEPREFIX=${TORVEX_WINEPREFIX:-$build/wineprefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
}

# Wine starts without address randomisation, in the tests, the benchmarks and the demo alike. Debian's
# Wine has no preloader, so nothing reserves Wine's fixed addresses before wine64's own heap exists;
# about once in 7,700 starts the kernel puts that heap on the page Wine must map at 0x7ffe0000, and
# the program ends with exit code 1 before its first instruction (a benchmark's timing spoilt, a test
# failed for nothing). Without randomisation the heap starts far below that page. The personality is
# inherited by every process started under it, the wineserver and Xvfb included.
no_aslr=(setarch "$(uname -m)" -R)
