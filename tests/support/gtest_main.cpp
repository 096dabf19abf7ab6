#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    // Tests run with a fixed locale so that no formatting depends on the machine.
    std::setlocale(LC_ALL, "C");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
