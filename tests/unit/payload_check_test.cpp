// The check of the whole block before anything is unpacked from it: a damaged block, another build's
// or one whose frame is not followed by its fill and count alone is refused with nothing written, a
// payload after the image must also carry the image's digest, and what a record may claim is weighed
// against the frame alone, as torvex weighs it.
#include "../../payload/payload.h"
#include "payload_blocks.h"
#include "test_support.h"

#include <bcrypt.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
using bytes = std::vector<unsigned char>;

uint32_t crc_of(const bytes &block) { return static_cast<uint32_t>(crc32(0L, block.data(), static_cast<uInt>(block.size()))); }

// A start over the block: the check before unpacking against the build block's CRC-32, then the unpacking.
void start_over(const std::wstring &directory, const bytes &block, uint32_t build_block_crc) {
    copy_wide(target_directory, path_capacity, directory.c_str());
    first_entry_path[0] = L'\0';
    forget_directories_made();
    torvex_payload_crc = build_block_crc;
    payload_open_block(block.data(), block.size());
    payload_check_before_unpacking(build_block_crc, NULL);
    extract_payload();
    payload_close();
}

// Every file below a directory, by its name inside it.
void list_files(const std::wstring &root, const std::wstring &inside, std::vector<std::wstring> *out) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\" + inside + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            list_files(root, inside + name + L"\\", out);
        } else {
            out->push_back(inside + name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::vector<std::wstring> files_below(const std::wstring &root) {
    std::vector<std::wstring> out;
    list_files(root, L"", &out);
    std::sort(out.begin(), out.end());
    return out;
}

bytes sha256_of(const bytes &data) {
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    bytes digest(32);
    BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0);
    BCryptCreateHash(algorithm, &hash, NULL, 0, NULL, 0, 0);
    BCryptHashData(hash, const_cast<unsigned char *>(data.data()), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(hash, digest.data(), 32, 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return digest;
}

const std::string program = "MZ program " + std::string(3000, 'p');

// A folder of a fixed name: a death test's statement runs in a process of its own, which must look
// at the same folder as the test.
std::wstring fixed_folder(const wchar_t *name) {
    std::wstring path = temp_directory_without_separator() + L"\\" + name;
    remove_directory_tree(path);
    return path;
}
std::string sound_stream() {
    return record_bytes(L"app.exe", program) + record_bytes(L"a.txt", "text of a") +
           record_bytes(L"lib\\data.bin", std::string(70000, 'd')) + end_mark();
}
}  // namespace

// Damage to a block whose build block holds the intact block's CRC-32 (a changed byte anywhere, a
// launcher cut short and read as zeros, bytes after it), and damage that a CRC taken over the damage
// itself cannot tell (a block embedded unchecked): refused before the first file, on a fresh target
// and over an intact cache alike, which keeps exactly what it held.
TEST(PayloadCheckDeathTest, DamagedBlocksAreRefusedWithNothingWritten) {
    bytes sound = block_of_stream(sound_stream());
    const uint32_t intact_crc = crc_of(sound);
    // The magic, the frame header and the first block's header are 12 bytes; "a.txt" follows app.exe.
    size_t name_at = 12 + record_bytes(L"app.exe", program).size();
    bytes renamed = sound;
    renamed[name_at + 4] ^= 0x01;  // "a.txt" becomes "a.uxt", a name the launcher would take
    bytes cut = sound;
    std::fill(cut.begin() + static_cast<std::ptrdiff_t>(name_at), cut.end(), 0);
    bytes appended = sound;
    appended.push_back(0);
    bytes content = sound;
    content[content.size() - 100] ^= 0x40;
    bytes wrong_count = sound;
    wrong_count[wrong_count.size() - 8] ^= 0x08;
    bytes second_frame = sound;
    second_frame.resize(second_frame.size() - 8);
    while (second_frame.size() % 8 != 0) second_frame.pop_back();
    for (unsigned char c : {0x28, 0xB5, 0x2F, 0xFD, 0x00, 7 << 3, 0x01, 0x00, 0x00}) second_frame.push_back(c);
    while (second_frame.size() % 8 != 0) second_frame.push_back(0);
    uint64_t count = second_frame.size();
    for (int i = 0; i < 8; ++i) second_frame.push_back(static_cast<unsigned char>(count >> (8 * i)));
    struct case_t {
        const char *what;
        bytes block;
        bool crc_over_damage;  // the build block's CRC is the damaged block's own
    };
    const case_t cases[] = {
        {"a record name changed", renamed, false}, {"cut short into zeros", cut, false},
        {"a byte appended", appended, false},      {"content changed", content, false},
        {"a wrong count", wrong_count, true},      {"bytes after the count", appended, true},
        {"a second frame", second_frame, true},
    };
    std::wstring fresh = fixed_folder(L"torvex-unit-check-fresh"), cache = fixed_folder(L"torvex-unit-check-cache");
    start_over(cache, sound, intact_crc);
    std::vector<std::wstring> intact_files = files_below(cache);
    ASSERT_EQ(intact_files.size(), 3u);
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t crc = c.crc_over_damage ? crc_of(c.block) : intact_crc;
        EXPECT_FATAL_MESSAGE(start_over(fresh, c.block, crc), message_bad_payload);
        EXPECT_FALSE(directory_exists(fresh)) << "the refused start made its target";
        EXPECT_FATAL_MESSAGE(start_over(cache, c.block, crc), message_bad_payload);
        EXPECT_EQ(files_below(cache), intact_files);
        EXPECT_EQ(read_file(cache + L"\\a.txt"), "text of a");
    }
    // The intact block passes the same check.
    start_over(cache, sound, intact_crc);
    EXPECT_EQ(files_below(cache), intact_files);
    remove_directory_tree(cache);
}

// A record that claims more than the frame could decode to, though not more than the frame with the
// fill and count after it: torvex refuses it by the frame's remaining bytes, and so does the
// launcher, before it makes the record's file (a file made before the decoding fails would stay).
TEST(PayloadCheckDeathTest, ASizeClaimPastTheFrameCreatesNoFile) {
    std::string tail = std::string(100, 'x') + end_mark();
    // One raw block: its whole content is decoded in one run, so when the claim is read no frame
    // input is left, and the content after the claim's fields is what the window still holds.
    uint64_t frame_bound = 4 * 0x20000 + tail.size();
    ASSERT_TRUE(record_size_is_possible(frame_bound, 0, tail.size()));
    ASSERT_FALSE(record_size_is_possible(frame_bound + 1, 0, tail.size()));
    ASSERT_TRUE(record_size_is_possible(frame_bound + 1, 8, tail.size())) << "the count alone would let it pass";
    std::string claim = record_bytes(L"claim.bin", "");
    uint64_t size = frame_bound + 1;
    memcpy(&claim[20], &size, 8);  // "claim.bin" and its 0 unit are 20 bytes
    bytes block = block_of_stream(record_bytes(L"app.exe", program) + claim + tail);
    std::wstring dir = fixed_folder(L"torvex-unit-check-claim");
    for (unsigned threads : {1u, 4u}) {
        torvex_unpack_threads = threads;
        EXPECT_FATAL_MESSAGE(start_over(dir, block, crc_of(block)), message_bad_payload);
        EXPECT_TRUE(file_exists(dir + L"\\app.exe")) << "the start did not get as far as the claim";
        EXPECT_FALSE(file_exists(dir + L"\\claim.bin"));
    }
    torvex_unpack_threads = unpack_threads_auto;
    remove_directory_tree(dir);
}

// A payload after the image is read through the launcher's own file, a view at a time: its digest must
// be the build block's, whatever its CRC-32 says (a CRC-32 can be forged to any value).
TEST(PayloadCheckDeathTest, AfterTheImageTheDigestDecidesWhateverTheCrcSays) {
    scratch_directory dir;
    bytes block = block_of_stream(sound_stream());
    bytes other = block_of_stream(record_bytes(L"app.exe", "MZ forged " + std::string(2990, 'f')) + record_bytes(L"a.txt", "text of a") +
                                  record_bytes(L"lib\\data.bin", std::string(70000, 'd')) + end_mark());
    // Not at the start of the file, nor at a view's boundary: as after an image.
    const size_t offset = 5000;
    auto file_of = [&](const bytes &payload, const wchar_t *name) {
        std::string data(offset, 'i');
        data.append(reinterpret_cast<const char *>(payload.data()), payload.size());
        std::wstring path = dir / name;
        write_file(path, data);
        return path;
    };
    auto check = [&](const std::wstring &path, const bytes &payload, uint32_t crc, const bytes &digest) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
        payload_open_mapping(file, mapping, offset, payload.size());
        payload_check_before_unpacking(crc, digest.data());
        payload_close();
    };
    bytes digest = sha256_of(block);
    std::wstring genuine = file_of(block, L"launcher.bin");
    check(genuine, block, crc_of(block), digest);  // passes, and closes the file again
    bytes wrong = digest;
    wrong[31] ^= 1;
    EXPECT_FATAL_MESSAGE(check(genuine, block, crc_of(block), wrong), message_bad_payload);
    std::wstring forged = file_of(other, L"forged.bin");
    EXPECT_FATAL_MESSAGE(check(forged, other, crc_of(other), digest), message_bad_payload);
    // While the reader holds the file, nobody may write, rename or delete it.
    HANDLE file = CreateFileW(genuine.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    payload_open_mapping(file, mapping, offset, block.size());
    payload_check_before_unpacking(crc_of(block), digest.data());
    std::wstring moved = dir / L"moved.bin";
    EXPECT_FALSE(MoveFileW(genuine.c_str(), moved.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(genuine.c_str()));
    HANDLE writer = CreateFileW(genuine.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, 0, NULL);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    payload_close();
    EXPECT_TRUE(MoveFileW(genuine.c_str(), moved.c_str())) << "the reader let go of the file";
}
