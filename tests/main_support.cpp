// The main of every test binary. Death tests re-run the binary ("threadsafe" style): forking a
// process that already has the board's task threads is unsafe, and a test binary run directly must
// behave as under ctest. GTEST_DEATH_TEST_STYLE or --gtest_death_test_style still choose another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr) GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
