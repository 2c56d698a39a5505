// An output file appears under its name only when it is complete.
#include "files.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace fs = std::filesystem;
using namespace torvex;

// Goes through both ways an output can end over an existing file: destroyed without a commit, then
// committed.
TEST(OutputFile, AppearsOnlyOnCommitAndNothingIsLeftWithout) {
    scratch s;
    s.write("out.bin", {'o', 'l', 'd'});
    {
        // The inner scope matters: its end runs the destructor, which removes the partial file
        // when no commit came before.
        output_file out(s.path("out.bin"));
        out.write("new", 3);
        EXPECT_TRUE(fs::exists(s.path("out.bin.partial")));
        EXPECT_EQ(read_file(s.path("out.bin")), (std::vector<unsigned char>{'o', 'l', 'd'})) << "untouched until commit";
    }  // a failure on the way: never committed
    EXPECT_FALSE(fs::exists(s.path("out.bin.partial")));
    EXPECT_EQ(read_file(s.path("out.bin")), (std::vector<unsigned char>{'o', 'l', 'd'}));
    {
        output_file out(s.path("out.bin"));
        out.write("new!", 4);
        const unsigned char patch[] = {'N'};
        // Patches the first byte without moving the write position, so the "?" that follows lands
        // after "new!" and the file reads "New!?".
        out.overwrite(0, patch);
        out.write("?", 1);
        out.commit();
    }
    EXPECT_EQ(read_file(s.path("out.bin")), (std::vector<unsigned char>{'N', 'e', 'w', '!', '?'}));
    EXPECT_FALSE(fs::exists(s.path("out.bin.partial")));
}

TEST(OutputFile, FailuresNameTheFile) {
    scratch s;
    std::string message;
    // The constructor itself fails, before any write. failure_code runs the lambda and hands back
    // the exit code and the message.
    EXPECT_EQ(failure_code([&] { output_file out(s.path("no/such/dir/out.bin")); }, &message), exit_io);
    EXPECT_NE(message.find("its directory does not exist"), std::string::npos) << message;
    EXPECT_EQ(failure_code([&] { read_file(s.path("missing.bin")); }, &message), exit_io);
    EXPECT_NE(message.find("missing.bin"), std::string::npos) << message;
}

TEST(OutputFile, TakesOverWhatAKilledRunLeftButNeverWhatIsNotItsOwn) {
    scratch s;
    // Left by a run killed outright: emptied and written afresh.
    s.write("out.bin.partial", std::vector<unsigned char>(5000, 'x'));
    {
        output_file out(s.path("out.bin"));
        out.write("new", 3);
        out.commit();
    }
    // Exactly three bytes show that the 5000 left over were cut away, not just written over at the
    // front.
    EXPECT_EQ(read_file(s.path("out.bin")), (std::vector<unsigned char>{'n', 'e', 'w'}));
    EXPECT_FALSE(fs::exists(s.path("out.bin.partial")));

    // Another run writing the same output: the second is refused, and the first's file is untouched.
    {
        // first stays open through the second attempt, which is what tells a running writer from
        // the leftover of a killed one.
        output_file first(s.path("out.bin"));
        first.write("first", 5);
        std::string message;
        EXPECT_EQ(failure_code([&] { output_file second(s.path("out.bin")); }, &message), exit_io);
        EXPECT_NE(message.find("another torvex is writing"), std::string::npos) << message;
        // The refused constructor must not clean up the partial file, as it belongs to first,
        // which still has to commit it.
        EXPECT_TRUE(fs::exists(s.path("out.bin.partial")));
        first.commit();
    }
    EXPECT_EQ(read_file(s.path("out.bin")), (std::vector<unsigned char>{'f', 'i', 'r', 's', 't'}));

    // A link, a directory or another file's second name under the partial name is not ours: refused,
    // and what it leads to kept.
    fs::path precious = s.write("precious.txt", {'k', 'e', 'e', 'p'});
    fs::create_symlink(precious, s.path("linked.bin.partial"));
    fs::create_directory(s.path("folder.bin.partial"));
    fs::create_directory_symlink(s.root(), s.path("dirlink.bin.partial"));
    // By its type this is an ordinary file, and only its link count gives it away. Emptying it
    // would empty precious.txt as well.
    fs::create_hard_link(precious, s.path("hardlinked.bin.partial"));
    // Opening a FIFO just for writing waits for a reader, so a refusal that came only after such
    // an open would hang the test. Without the FIFO in place its case would meet no obstacle,
    // hence the ASSERT.
    ASSERT_EQ(mkfifo(s.path("fifo.bin.partial").c_str(), 0600), 0);
    for (const char *name : {"linked.bin", "folder.bin", "dirlink.bin", "hardlinked.bin", "fifo.bin"}) {
        SCOPED_TRACE(name);
        std::string message;
        EXPECT_EQ(failure_code([&] { output_file out(s.path(name)); }, &message), exit_io);
        EXPECT_NE(message.find("not a file torvex left"), std::string::npos) << message;
        // A refusal leaves nothing under the final name either.
        EXPECT_FALSE(fs::exists(s.path(name)));
    }
    EXPECT_EQ(read_file(precious), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(s.path("linked.bin.partial")));
    EXPECT_TRUE(fs::is_directory(s.path("folder.bin.partial")));
}

TEST(OutputFile, MovesBytesWithinItselfEitherWayAndCutsItsEnd) {
    scratch s;
    std::vector<unsigned char> data(20 << 20);  // more than one piece of a move
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 2654435761u >> 11);
    // Both shifts, 6 bytes and 9 MiB, are shorter than the 20 MiB of data, so source and target
    // overlap in each move.
    for (std::uint64_t shift : {std::uint64_t{6}, std::uint64_t{9 << 20}}) {
        SCOPED_TRACE(shift);
        {
            output_file out(s.path("on.bin"));
            // Skips 10 bytes that are never written; they read back as zeros, and the moves must
            // leave them alone.
            out.seek(10);
            out.write(data);
            // Moving towards the end has to copy the last piece first, or it would overwrite
            // source bytes not yet read.
            out.move(10, data.size(), 10 + shift);  // on, overlapping: what it leaves behind stays
            out.commit();
        }
        std::vector<unsigned char> expected(10, 0);
        // The first shift bytes of the data remain where they were, in front of the moved copy.
        // With a shift of 6 the file is 10 + 6 + 20971520 bytes long.
        expected.insert(expected.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(shift));
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_TRUE(read_file(s.path("on.bin")) == expected);
        {
            output_file out(s.path("back.bin"));
            out.seek(10 + shift);
            out.write(data);
            // The opposite direction needs the opposite order, the first piece first.
            out.move(10 + shift, data.size(), 10);  // back, overlapping
            // The move leaves the old last shift bytes behind the data, and the cut removes them.
            out.resize(10 + data.size());
            EXPECT_EQ(out.size(), 10 + data.size());
            out.commit();
        }
        expected.assign(10, 0);
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_TRUE(read_file(s.path("back.bin")) == expected);
    }
}

// Only a regular file or nothing is replaced by an output: a device, a FIFO, a socket or a directory
// under the name (or behind a link of that name) stays as it is, whether it was there before the
// build or appeared while it packed.
TEST(OutputFile, ReplacesOnlyARegularFileOrNothing) {
    scratch s;
    ASSERT_EQ(mkfifo(s.path("fifo.exe").c_str(), 0600), 0);
    fs::create_directory(s.path("folder.exe"));
    fs::create_symlink(s.path("fifo.exe"), s.path("link-to-fifo.exe"));
    fs::create_symlink(s.path("nowhere"), s.path("dangling.exe"));
    fs::path precious = s.write("precious.txt", {'k'});
    fs::create_symlink(precious, s.path("link-to-file.exe"));
    s.write("old.exe", {'o'});
    // A second name of someone's file: the rename replaces the name, never the file's bytes.
    fs::path shared = s.write("shared.txt", {'s'});
    fs::create_hard_link(shared, s.path("hard-link.exe"));
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = s.path("socket.exe").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A device of the test's own (only root may make one): the same node as /dev/null, in the scratch folder.
    bool device = mknod(s.path("device.exe").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct case_t {
        const char *name;
        const char *says;  // nullptr: replaced
    } cases[] = {
        {"fifo.exe", "is a FIFO (a named pipe), not a file"}, {"link-to-fifo.exe", "is a FIFO"},
        {"folder.exe", "is a directory"},                     {"device.exe", "is a device, not a file"},
        {"missing.exe", nullptr},                             {"old.exe", nullptr},
        {"dangling.exe", nullptr},                            {"link-to-file.exe", nullptr},
        {"hard-link.exe", nullptr},                           {"socket.exe", "is a socket, not a file"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "device.exe" && !device) continue;
        std::string message;
        exit_code code = failure_code([&] { check_output_replaceable(s.path(c.name)); }, &message);
        if (c.says == nullptr) {
            EXPECT_EQ(code, exit_ok) << message;
            output_file out(s.path(c.name));
            out.write("new", 3);
            out.commit();
            EXPECT_EQ(read_file(s.path(c.name)), (std::vector<unsigned char>{'n', 'e', 'w'}));
            EXPECT_FALSE(fs::is_symlink(s.path(c.name))) << "the link is replaced, not what it leads to";
        } else {
            EXPECT_EQ(code, exit_usage);
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }
    EXPECT_EQ(read_file(precious), (std::vector<unsigned char>{'k'}));
    EXPECT_EQ(read_file(shared), (std::vector<unsigned char>{'s'}));
    EXPECT_EQ(fs::status(s.path("socket.exe")).type(), fs::file_type::socket);
    close(listening);
    EXPECT_EQ(fs::status(s.path("fifo.exe")).type(), fs::file_type::fifo);
    if (device) {
        EXPECT_EQ(fs::status(s.path("device.exe")).type(), fs::file_type::character);
    }

    // A FIFO put under the name while the output was being written: the rename is refused, the
    // FIFO stays, and nothing of the run is left.
    std::string message;
    EXPECT_EQ(failure_code([&] {
                  output_file out(s.path("late.exe"));
                  out.write("new", 3);
                  ASSERT_EQ(mkfifo(s.path("late.exe").c_str(), 0600), 0);
                  out.commit();
              }, &message),
              exit_usage);
    EXPECT_NE(message.find("is a FIFO"), std::string::npos) << message;
    EXPECT_EQ(fs::status(s.path("late.exe")).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(s.path("late.exe.partial")));
}
