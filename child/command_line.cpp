// The child's command line: the launcher's own path, quoted, followed by the launcher's command line
// after its first argument, unchanged. Applications split their command lines in different ways (the
// C runtime reads "" inside quotes otherwise than the shell's splitter does), so the only way every
// application sees what the caller typed, as it would have unpacked, is to hand the text on as it is.
// A build's fixed arguments (a script runtime's script, say) go between the two, expanded.
#include "child.h"

#include "../templates/templates.h"

#include <wchar.h>

wchar_t child_command_line[command_line_capacity];

namespace {
wchar_t launcher_module_path[path_capacity];
wchar_t fixed_arguments[command_line_capacity];
}  // namespace

const wchar_t *after_argument0(const wchar_t *command_line) {
    // The system's rule for argument 0, which has no escapes: a leading quote runs to the next quote,
    // anything else up to the first blank.
    const wchar_t *p = command_line;
    if (*p == L'"') {
        ++p;
        while (*p != L'\0' && *p != L'"') ++p;
        if (*p == L'"') ++p;
        return p;
    }
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
    return p;
}

void build_child_command_line() {
    if (launcher_module_path[0] == L'\0') {
        if (GetModuleFileNameW(NULL, launcher_module_path, path_capacity) == 0) abnormal_end();
    }
    wide_text text = wide_text_over(child_command_line, command_line_capacity);
    // A Windows path holds no quote, so quoting it needs no escapes.
    wide_text_append_unit(&text, L'"');
    wide_text_append(&text, launcher_module_path);
    wide_text_append_unit(&text, L'"');
    const wchar_t *typed = after_argument0(GetCommandLineW());
    if (torvex_fixed_arguments[0] != L'\0') {
        if (!expand_fixed_arguments(fixed_arguments, torvex_fixed_arguments, command_line_capacity)) {
            report_expansion_failure(torvex_fixed_arguments);
        }
        wide_text_append_unit(&text, L' ');
        wide_text_append(&text, fixed_arguments);
        // What the caller typed right after a quoted argument 0 stays an argument of its own.
        if (typed[0] != L'\0' && typed[0] != L' ' && typed[0] != L'\t') wide_text_append_unit(&text, L' ');
    }
    wide_text_append(&text, typed);
}
