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
    // A test that needs a real window system (an X server under xvfb-run) names it in ZXP_TEST_QPA.
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsSet("ZXP_TEST_QPA") ? qgetenv("ZXP_TEST_QPA") : "offscreen");
    QApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
