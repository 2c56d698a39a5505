// The benchmarks' tiny application: a desktop (GUI-subsystem) program that ends at once, so that
// start-up figures measure the launcher and not the application.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return 0; }
