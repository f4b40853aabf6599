#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#ifdef ZXP_TEST_MAIN_QT
#include <QApplication>
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Children started by a test inherit these variables, so they live in the same fake machine.
    zxp::testing::ScopedTestEnvironment env;
#ifdef ZXP_TEST_MAIN_QT
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
