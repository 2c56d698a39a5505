// The unit test program's entry. Some tests start a copy of this program as a child that does one
// thing and exits (sleeps, or expands a template where the copy was placed); such a child is told so
// by its first argument and never reaches the test runner, so it is no test that skips in every
// ordinary run.
#include "test_support.h"

#include <string.h>

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], child_sleep_then_exit) == 0) return run_sleep_then_exit_child();
    if (argc == 2 && strcmp(argv[1], child_expand_from_environment) == 0) return run_expand_from_environment_child();
    if (argc >= 2 && strcmp(argv[1], child_command_line_mode) == 0) return run_command_line_child();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
