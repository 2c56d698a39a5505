// Making the target directory absolute, with its limit of 4095 units, and a new one for each run.
#include "../../launcher/launcher.h"
#include "../../payload/payload.h"
#include "../../templates/templates.h"
#include "test_support.h"

#include <string>

namespace {
std::wstring current_directory() {
    wchar_t buffer[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, buffer);
    std::wstring dir = buffer;
    // At a drive root the call returns "C:\" with its backslash. Dropping it lets callers append
    // "\\sub" without doubling the separator, and keeps the length sum in the limit test right.
    if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    return dir;
}

bool make_absolute_from(const std::wstring &relative) {
    copy_wide(target_directory, path_capacity, relative.c_str());
    return make_target_directory_absolute();
}
}  // namespace

TEST(TargetDirectory, RelativePathsResolveAgainstTheCurrentDirectory) {
    make_absolute_from(L"sub\\dir");
    EXPECT_EQ(std::wstring(target_directory), current_directory() + L"\\sub\\dir");
    make_absolute_from(L"C:\\already\\absolute");
    EXPECT_STREQ(target_directory, L"C:\\already\\absolute");
}

// Past the limit, or with nothing to make a path of, it fails and the caller reports the template
// (the start then ends with the template's message, never without a word).
TEST(TargetDirectory, AbsolutePathOf4095UnitsFitsAndOf4096OrOfNothingFails) {
    size_t prefix = current_directory().size() + 1;
    std::wstring fits(4095 - prefix, L'a');
    EXPECT_TRUE(make_absolute_from(fits));
    EXPECT_EQ(wcslen(target_directory), 4095u);
    EXPECT_FALSE(make_absolute_from(fits + L"b"));
    EXPECT_STREQ(target_directory, (fits + L"b").c_str());
    EXPECT_FALSE(make_absolute_from(L""));
}

// A run-scoped start never shares a run directory with another live run: a target that is there
// already is drawn again when the template can draw, used as it is when it names a process alone,
// and refused when no draw can change it.
namespace {
// The template is duplicated because the global pointer is read again after this call, when the
// caller's temporary string is gone. Tests that go on to others put the old pointer back.
void expand_run_template(const std::wstring &template_text) {
    torvex_target_template = _wcsdup(template_text.c_str());
    ASSERT_TRUE(expand_template(target_directory, torvex_target_template, path_capacity));
    make_target_directory_absolute();
}
}  // namespace

// The build's flags are the whole test binary's: put back however a test ends.
struct flags_restored {
    uint32_t kept = torvex_launch_flags;
    ~flags_restored() { torvex_launch_flags = kept; }
};

TEST(RunDirectory, ATargetThatIsThereIsDrawnAgainAndItsFolderLeftAlone) {
    const wchar_t *saved_template = torvex_target_template;
    // The drawing alone: this binary follows the elevated rules, which refuse the user's temporary
    // folder (the check of a new draw has its test below).
    flags_restored restore;
    torvex_launch_flags |= launch_accept_shared_target;
    scratch_directory dir;
    for (const wchar_t *drawn : {L"{RANDOM}", L"{TIME_US}", L"{TIME}"}) {
        SCOPED_TRACE(drawn);
        environment_override random(L"TORVEX_ONEFILE_RANDOM", L"taken");
        environment_override time_us(L"TORVEX_ONEFILE_TIME_US", L"taken");
        environment_override time(L"TORVEX_ONEFILE_START", L"taken");
        CreateDirectoryW((dir / L"run-taken").c_str(), NULL);
        write_file(dir / L"run-taken\\theirs.txt", "another run's file");
        forget_directories_created();
        expand_run_template(dir.path() + L"\\run-" + drawn);
        ASSERT_EQ(std::wstring(target_directory), dir / L"run-taken");

        claim_new_run_directory();
        EXPECT_NE(std::wstring(target_directory), dir / L"run-taken");
        EXPECT_TRUE(directory_exists(target_directory));
        EXPECT_TRUE(target_created_by_this_start()) << "the run would not remove its own folder";
        EXPECT_EQ(read_file(dir / L"run-taken\\theirs.txt"), "another run's file");
        // The child and later expansions see the value that named the folder.
        wchar_t expanded[path_capacity];
        ASSERT_TRUE(expand_template(expanded, torvex_target_template, path_capacity));
        EXPECT_STREQ(expanded, target_directory);
    }
    torvex_target_template = saved_template;
}

TEST(RunDirectory, AFolderNamedByTheProcessAloneIsUsedAsItIs) {
    const wchar_t *saved_template = torvex_target_template;
    scratch_directory dir;
    environment_override pid(L"TORVEX_ONEFILE_PARENT", L"4242");
    CreateDirectoryW((dir / L"run-4242").c_str(), NULL);
    forget_directories_created();
    expand_run_template(dir.path() + L"\\run-{PID}");
    claim_new_run_directory();
    EXPECT_EQ(std::wstring(target_directory), dir / L"run-4242");
    // The folder was there before the claim, so this start must not count it as its own.
    EXPECT_FALSE(target_created_by_this_start());
    torvex_target_template = saved_template;
}

// A new draw names another folder, with other folders above it: it is checked as the first was. This
// binary follows the elevated rules, so the user's temporary folder, where the scratch lies, is refused.
TEST(RunDirectoryDeathTest, ANewDrawIsCheckedLikeTheFirst) {
    const wchar_t *saved_template = torvex_target_template;
    scratch_directory dir;
    environment_override random(L"TORVEX_ONEFILE_RANDOM", L"taken");
    CreateDirectoryW((dir / L"run-taken").c_str(), NULL);
    forget_directories_created();
    expand_run_template(dir.path() + L"\\run-{RANDOM}");
    ASSERT_EQ(std::wstring(target_directory), dir / L"run-taken");
    EXPECT_EXIT(claim_new_run_directory(), ::testing::ExitedWithCode(exit_untrusted_target_code),
                "^Error, refusing target '.*run-.*': this start has administrator rights");
    torvex_target_template = saved_template;
}

TEST(RunDirectoryDeathTest, ATemplateThatNamesOneFolderWhateverIsDrawnIsRefused) {
    scratch_directory dir;
    CreateDirectoryW((dir / L"existing").c_str(), NULL);
    forget_directories_created();
    // Making the path absolute cancels the drawn component against "..": a draw of "abc" gives
    // "abc\..\existing", which is "existing" again, as with any other draw.
    expand_run_template(dir.path() + L"\\{RANDOM}\\..\\existing");
    std::string expected = "^Error, couldn't make a new run directory: '.*existing' exists already";
    EXPECT_EXIT(claim_new_run_directory(), ::testing::ExitedWithCode(2), expected);
    // Checked in the parent after the child has exited: refusal must leave the existing folder on
    // disk.
    EXPECT_TRUE(directory_exists(dir / L"existing"));
}
