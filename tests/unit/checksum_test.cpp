// The checksum of files already on disk.
#include "../../payload/payload.h"
#include "payload_blocks.h"
#include "test_support.h"

#include <thread>

TEST(FileChecksum, Cases) {
    scratch_directory dir;
    const std::string crc_zero_content("\x9d\x0a\xd9\x6d", 4);  // its CRC-32 is 0
    ASSERT_EQ(crc32(0L, reinterpret_cast<const Bytef *>(crc_zero_content.data()), 4), 0u);
    write_file(dir / L"hello.txt", "hello");
    write_file(dir / L"crc-zero.bin", crc_zero_content);
    write_file(dir / L"empty.txt", "");
    std::string big(3 * 1024 * 1024 + 17, 'q');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
    write_file(dir / L"big.bin", big);
    CreateDirectoryW((dir / L"a directory").c_str(), NULL);

    struct case_t {
        const wchar_t *name;
        uint32_t expected;
    } cases[] = {
        {L"hello.txt", 0x3610A686u},
        {L"crc-zero.bin", 1},
        {L"empty.txt", 1},  // a readable empty file is the checksum of no bytes, not "no file"
        {L"big.bin", content_checksum(big)},
        {L"missing.txt", 0},
        {L"a directory", 0},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(file_checksum((dir / c.name).c_str()), c.expected) << ::testing::PrintToString(std::wstring(c.name));
    }
}

TEST(FileChecksum, FileHeldForAMomentIsWaitedForNotMissing) {
    scratch_directory dir;
    std::wstring path = dir / L"locked.bin";
    write_file(path, "locked");
    // As an on-access scanner does: opened without any sharing, let go of a moment later.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread scanner([held] {
        Sleep(400);
        CloseHandle(held);
    });
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(file_checksum(path.c_str()), content_checksum("locked"));
    EXPECT_GE(GetTickCount64() - start, 350u);
    scanner.join();
    // A running application typically holds its files open for reading with read sharing only: the
    // checksum must still be readable then, without a wait.
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    start = GetTickCount64();
    EXPECT_EQ(file_checksum(path.c_str()), content_checksum("locked"));
    EXPECT_LT(GetTickCount64() - start, 200u);
    CloseHandle(reader);
}

TEST(BriefLocks, WhichErrorsAreWaitedFor) {
    scratch_directory dir;
    std::wstring file = dir / L"file.bin", read_only = dir / L"read-only.bin", missing = dir / L"missing.bin";
    write_file(file, "x");
    write_file(read_only, "x");
    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(is_transient_lock(ERROR_SHARING_VIOLATION, missing.c_str()));
    EXPECT_TRUE(is_transient_lock(ERROR_LOCK_VIOLATION, file.c_str()));
    EXPECT_TRUE(is_transient_lock(ERROR_DELETE_PENDING, file.c_str()));
    EXPECT_TRUE(is_transient_lock(ERROR_ACCESS_DENIED, file.c_str()));
    // Denied for good: a read-only file, a directory, a file that is not there (its folder refuses us).
    EXPECT_FALSE(is_transient_lock(ERROR_ACCESS_DENIED, read_only.c_str()));
    EXPECT_FALSE(is_transient_lock(ERROR_ACCESS_DENIED, dir.path().c_str()));
    EXPECT_FALSE(is_transient_lock(ERROR_ACCESS_DENIED, missing.c_str()));
    EXPECT_FALSE(is_transient_lock(ERROR_PATH_NOT_FOUND, file.c_str()));
    EXPECT_FALSE(is_transient_lock(ERROR_DISK_FULL, file.c_str()));
    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(FileChecksum, FilesOf4GiBAndMoreAreCoveredWhole) {
    scratch_directory dir;
    std::wstring path = dir / L"sparse.bin";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER position;
    position.QuadPart = 0x100000000LL;  // 4 GiB of zeros (a hole), then one byte
    ASSERT_TRUE(SetFilePointerEx(file, position, NULL, FILE_BEGIN));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "x", 1, &written, NULL));
    CloseHandle(file);

    std::vector<unsigned char> zeros(1 << 20, 0);
    uLong expected = crc32(0L, Z_NULL, 0);
    for (int i = 0; i < 4096; ++i) expected = crc32(expected, zeros.data(), static_cast<uInt>(zeros.size()));
    expected = crc32(expected, reinterpret_cast<const Bytef *>("x"), 1);
    uint32_t low_part_only = content_checksum(std::string(1, '\0'));
    uint32_t got = file_checksum(path.c_str());
    EXPECT_EQ(got, expected);
    EXPECT_NE(got, low_part_only);
}
