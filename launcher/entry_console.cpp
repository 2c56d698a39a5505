// The console launcher's entry point, for console applications: a shell waits for it and receives
// its exit code, and the application it starts shares its console, its streams and its Ctrl+C.
#include "launcher.h"

int wmain() { return run_launcher(); }
