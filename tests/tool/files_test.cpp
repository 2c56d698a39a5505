// An output file appears under its name only when it is complete.
#include "files.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace torvex;

TEST(OutputFile, AppearsOnlyOnCommitAndNothingIsLeftWithout) {
    scratch s;
    s.write("out.bin", {'o', 'l', 'd'});
    {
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
    EXPECT_EQ(failure_code([&] { output_file out(s.path("no/such/dir/out.bin")); }, &message), exit_io);
    EXPECT_NE(message.find("its directory does not exist"), std::string::npos) << message;
    EXPECT_EQ(failure_code([&] { read_file(s.path("missing.bin")); }, &message), exit_io);
    EXPECT_NE(message.find("missing.bin"), std::string::npos) << message;
}
