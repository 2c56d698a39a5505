// The benchmarks' tiny application: a desktop (GUI-subsystem) program that ends at once, so that
// start-up figures measure the launcher and not the application. It ends with 42, so every run shows
// that the application really ran and its exit code came back.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return 42; }
