// The windowed launcher's entry point, for windowed applications: a shell does not wait for it, and
// it has no console unless the one who started it provided one.
#include "launcher.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return run_launcher(); }
