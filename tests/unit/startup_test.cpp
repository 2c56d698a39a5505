// Making the target directory absolute, with its limit of 4095 units.
#include "../../launcher/launcher.h"
#include "test_support.h"

#include <string>

namespace {
std::wstring current_directory() {
    wchar_t buffer[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, buffer);
    std::wstring dir = buffer;
    if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    return dir;
}

void make_absolute_from(const std::wstring &relative) {
    copy_wide(target_directory, path_capacity, relative.c_str());
    make_target_directory_absolute();
}
}  // namespace

TEST(TargetDirectory, RelativePathsResolveAgainstTheCurrentDirectory) {
    make_absolute_from(L"sub\\dir");
    EXPECT_EQ(std::wstring(target_directory), current_directory() + L"\\sub\\dir");
    make_absolute_from(L"C:\\already\\absolute");
    EXPECT_STREQ(target_directory, L"C:\\already\\absolute");
}

TEST(TargetDirectoryDeathTest, AbsolutePathOf4095UnitsFitsAndOf4096EndsTheProcess) {
    size_t prefix = current_directory().size() + 1;
    std::wstring fits(4095 - prefix, L'a');
    make_absolute_from(fits);
    EXPECT_EQ(wcslen(target_directory), 4095u);
    EXPECT_EXIT(make_absolute_from(fits + L"b"), abnormal_end_code(), "^$");
    EXPECT_EXIT(make_absolute_from(L""), abnormal_end_code(), "^$");
}
