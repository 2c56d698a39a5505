// The launcher's start-up: prepares the process, fixes the target directory, shows the splash, unpacks
// the payload, starts the application and hands its exit code back to whoever started us. Both forms
// of the launcher, windowed and console, run exactly this from their entry points.
#include "launcher.h"

#include "../child/child.h"
#include "../payload/payload.h"
#include "../static_src/splash.h"
#include "../templates/templates.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

wchar_t target_directory[path_capacity];

bool make_target_directory_absolute() {
    wchar_t absolute[path_capacity];
    DWORD result = GetFullPathNameW(target_directory, path_capacity, absolute, NULL);
    // Nothing the system can make a path of (an empty expansion, one past the buffer): the
    // template's failure, and the caller says so.
    if (result == 0 || result > path_capacity - 1) return false;
    copy_wide(target_directory, path_capacity, absolute);
    return true;
}

namespace {
void publish_process_id() {
    char narrow[128];
    wchar_t wide[128];
    snprintf(narrow, sizeof narrow, "%ld", static_cast<long>(GetCurrentProcessId()));
    widen_narrow_text(narrow, wide, 128);
    set_env_var("TORVEX_ONEFILE_PARENT", wide);
}
}  // namespace

namespace {
// Whether the target template holds a value that a new draw changes: random text or the time.
bool template_draws_values() {
    for (const wchar_t *p = torvex_target_template; (p = wcschr(p, L'{')) != NULL; ++p) {
        const wchar_t *end = wcschr(p, L'}');
        if (end == NULL) break;
        template_placeholder id = find_template_placeholder(p + 1, static_cast<size_t>(end - p - 1));
        if (id == placeholder_random || id == placeholder_time_us || id == placeholder_time) return true;
    }
    return false;
}
}  // namespace

// A run-scoped target is removed when the run ends, so two live runs must never share one: the
// second would remove the first one's running files. A start whose target already exists draws new
// values and tries again. A target named by the process id alone belongs to a run that has ended
// (ids are unique among live processes): it is used, and not removed, since this start did not make it.
void claim_new_run_directory() {
    const unsigned attempts = 8;
    for (unsigned attempt = 1;; ++attempt) {
        make_target_directory();
        if (target_created_by_this_start() || !template_draws_values()) return;
        DWORD attributes = GetFileAttributesW(target_directory);
        // Nothing there: it could not be made, and the first write says why.
        if (attributes == INVALID_FILE_ATTRIBUTES) return;
        trace_line("run directory %s exists already: drawing new values", trace_text(target_directory));
        if (attempt == attempts) exit_run_directory_taken(target_directory);
        static wchar_t taken[path_capacity];
        copy_wide(taken, path_capacity, target_directory);
        forget_directories_created();
        set_env_var("TORVEX_ONEFILE_START", NULL);
        set_env_var("TORVEX_ONEFILE_TIME_US", NULL);
        set_env_var("TORVEX_ONEFILE_RANDOM", NULL);
        if (!expand_target_template(target_directory, torvex_target_template, path_capacity) ||
            !make_target_directory_absolute()) {
            report_expansion_failure(torvex_target_template);
        }
        trace_line("target %s", trace_text(target_directory));
        // A template that climbs out of its drawn part ({TEMP}\{RANDOM}\..) names one folder
        // whatever is drawn.
        if (CompareStringOrdinal(taken, -1, target_directory, -1, TRUE) == CSTR_EQUAL) {
            exit_run_directory_taken(target_directory);
        }
        // The new draw is another folder, with other folders above it: checked like the first.
        check_target_folders();
    }
}

namespace {
void unpack_progress() {
    answer_splash_messages();
    update_progress_line();
}
}  // namespace

// The order of these steps is the launcher's contract; each relies on the state earlier ones leave.
// What depends on it: inherited run values are gone and TORVEX_ONEFILE_PARENT is ours before any
// template is expanded; the splash is up (and its feedback file made) before a failed expansion is
// reported and before unpacking; the target's folders are checked before anything there is read,
// written or started; console events end the start at once until unpacking is prepared, and are
// handled from then on; the target lock is
// held exactly while unpacking; the application starts only after every entry is in place; and the
// exit code is the application's unless a step above ended the process in its failure form.
int run_launcher() {
    const wchar_t *argument0 = __wargv != NULL ? __wargv[0] : L"";
    // First of all: until the handler is there, an event gets the default handling, which can hang a
    // launcher that is loading a DLL (child/console_events.cpp says how). Until unpacking is prepared
    // the handler ends the start at once.
    if (!SetConsoleCtrlHandler(console_event_handler, TRUE)) exit_with_message(message_no_signal_handler);
    // Libraries loaded later must never come from wherever the user happened to start us, nor from
    // the folder the launcher sits in (a Downloads folder holds whatever a web page dropped there):
    // from here on the system folder is the only place searched, also for what COM and the window
    // system load for us. The import table names only known DLLs, which never come from elsewhere.
    SetDllDirectoryW(L"");
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Values inherited from another launcher must not leak into this run.
    set_env_var("TORVEX_ONEFILE_START", NULL);
    set_env_var("TORVEX_ONEFILE_TIME_US", NULL);
    set_env_var("TORVEX_ONEFILE_RANDOM", NULL);
    publish_process_id();
    trace_open();
    // Everything an elevated start makes is the administrators', never the user's.
    if (start_is_elevated() && !make_administrators_default_owner()) trace_line("elevation: the default owner cannot be set");

    // An image without its build block is not a launcher that torvex finished (a bare kit image, or a
    // damaged one): there is no payload to find.
    if (!read_build_block()) exit_with_message(message_missing_header);

    // A failure of either is reported once the splash is up, whatever part of the text failed.
    bool expanded = expand_target_template(target_directory, torvex_target_template, path_capacity) &&
                    make_target_directory_absolute();
    if (trace_enabled) {
        trace_line("template %s", trace_text(torvex_target_template));
        trace_line("target %s", trace_text(target_directory));
    }
    show_splash();
    if (!expanded) report_expansion_failure(torvex_target_template);
    prepare_console_events();

    // Before the quick check reads, or anything is made, written, removed or started there.
    check_target_folders();
    bool quick = (torvex_launch_flags & launch_quick_check) != 0;
    // The payload is proven whole (and, after the image, the image's own) before anything is made:
    // here, when this start reads it whatever it finds (a full check, or a target that is not there
    // yet, so no record can match); otherwise once the quick check has found it must.
    bool payload_opened = !quick || GetFileAttributesW(target_directory) == INVALID_FILE_ATTRIBUTES;
    // Extraction knows no window: the splash answers its messages, and a first start's progress line
    // moves, through this hook, from the check of the payload on.
    set_unpack_progress(unpack_progress);
    if (payload_opened) payload_open();
    if (torvex_launch_flags & launch_remove_after_exit) claim_new_run_directory();
    bool old_versions = (torvex_launch_flags & launch_remove_old_versions) != 0;
    lock_target_directory();
    // Held from here until the launcher ends: taken under the lock, so a clean-up by a newer version
    // (which takes this lock too) either sees it or finds the folder untouched by this start.
    if (old_versions) hold_running_object();
    // The first start of a version on this machine writes its marker before anything else, so even a
    // start killed half-way leaves a folder known to be this product's, and one that owes the clean-up
    // of older versions: that start, or any later one of the same version, does it, until one finishes.
    bool created = old_versions && target_created_by_this_start();
    if (created) write_version_marker(false);
    bool repair = old_versions && !created && version_removal_was_cut_short();
    bool cleanup = created || (old_versions && !repair && old_versions_cleanup_owed());
    if (!quick || repair || !target_matches_record()) {
        if (!payload_opened) payload_open();
        if (quick) forget_record();
        if (target_created_by_this_start()) begin_progress_line();
        open_unpacking_journal();
        extract_payload();
        payload_close();
        close_unpacking_journal();
        erase_progress_line();
        if (quick) write_record();
    } else if (payload_opened) {
        payload_close();  // another start completed the target meanwhile
    }
    if (repair) write_version_marker(true);
    unlock_target_directory();

    launch_child(argument0);
    DWORD exit_code = wait_for_child(cleanup ? begin_removing_old_versions : NULL);
    if (cleanup) finish_removing_old_versions();
    remove_splash_feedback_file();
    if (torvex_launch_flags & launch_remove_after_exit) remove_run_scoped_target();
    trace_line("child exit code %lu (0x%08lx)", static_cast<unsigned long>(exit_code), static_cast<unsigned long>(exit_code));
    return static_cast<int>(exit_code);
}
