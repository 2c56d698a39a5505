// The child's command line: the launcher's own arguments, argument 0 replaced by the launcher's path,
// each quoted so that the platform's standard splitting gives back exactly the same list.
#include "child.h"

#include <shellapi.h>
#include <wchar.h>

wchar_t child_command_line[command_line_capacity];

namespace {
wchar_t launcher_module_path[path_capacity];

bool needs_quotes(const wchar_t *argument) {
    // An empty argument must be quoted too, or it vanishes between two separators.
    return argument[0] == L'\0' || wcspbrk(argument, L" \t\n\v\"") != NULL;
}
}  // namespace

void append_quoted_argument(wide_text *text, const wchar_t *argument) {
    if (!needs_quotes(argument)) {
        wide_text_append(text, argument);
        return;
    }
    wide_text_append_unit(text, L'"');
    const wchar_t *p = argument;
    for (;;) {
        size_t backslashes = 0;
        while (*p == L'\\') {
            ++backslashes;
            ++p;
        }
        if (*p == L'\0') {
            // Doubled, so the closing quote is not taken as escaped.
            for (size_t i = 0; i < 2 * backslashes; ++i) wide_text_append_unit(text, L'\\');
            break;
        }
        if (*p == L'"') {
            for (size_t i = 0; i < 2 * backslashes + 1; ++i) wide_text_append_unit(text, L'\\');
        } else {
            for (size_t i = 0; i < backslashes; ++i) wide_text_append_unit(text, L'\\');
        }
        wide_text_append_unit(text, *p);
        ++p;
    }
    wide_text_append_unit(text, L'"');
}

void build_child_command_line() {
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == NULL) {
        exit_with_system_error(message_launch_failed);
    }
    wide_text text = wide_text_over(child_command_line, command_line_capacity);
    if (launcher_module_path[0] == L'\0') {
        if (GetModuleFileNameW(NULL, launcher_module_path, path_capacity) == 0) abnormal_end();
    }
    arguments[0] = launcher_module_path;
    for (int i = 0; i < count; ++i) {
        if (i > 0) wide_text_append_unit(&text, L' ');
        append_quoted_argument(&text, arguments[i]);
    }
    LocalFree(arguments);
}
