// The window tests run a real QApplication on Qt's offscreen platform. It is created here, in
// main, and not at static initialisation: CTest's discovery runs this binary with
// --gtest_list_tests at build time, and that has to work without a display too.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // The close command ends its process; its tests run it in a death test. The child is a fresh
    // run of this binary rather than a fork of a process that has worker threads and a window.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // Listing needs no application at all (and so leaves nothing for a leak checker to find).
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
