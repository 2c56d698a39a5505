// Placing the splash: centred in the work area, overhanging it equally when larger.
#include "../../static_src/splash.h"
#include "test_support.h"

TEST(SplashPosition, Cases) {
    struct case_t {
        RECT work;
        LONG width, height;
        POINT expected;
    } cases[] = {
        {{0, 0, 1920, 1040}, 420, 220, {750, 410}},
        {{0, 0, 1920, 1080}, 420, 220, {750, 430}},
        {{0, 0, 1920, 1040}, 1923, 220, {-1, 410}},   // 3 wider: -3 / 2 truncates to -1
        {{0, 0, 1920, 1040}, 1921, 1041, {0, 0}},     // 1 wider and higher: -1 / 2 is 0
        {{0, 0, 1920, 1040}, 1924, 1044, {-2, -2}},
        {{100, 40, 1380, 1000}, 81, 60, {699, 490}},  // a work area that does not start at the origin
        {{100, 40, 1380, 1000}, 1283, 963, {99, 39}},
    };
    for (const case_t &c : cases) {
        POINT p = splash_position(c.work, c.width, c.height);
        EXPECT_EQ(p.x, c.expected.x) << c.width << "x" << c.height;
        EXPECT_EQ(p.y, c.expected.y) << c.width << "x" << c.height;
    }
}
