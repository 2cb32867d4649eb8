/*
 * Runs the tests with a temporary home folder, so that settings and files they write stay apart
 * from the user's own.
 */
#include <test_support/Files.h>

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

std::string& testHome()
{
    static std::string folder;
    return folder;
}

int main(int argc, char** argv)
{
    const test_support::TemporaryDirectory home;
    testHome() = home.path();
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (home.path() + "/Documents").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Must follow the variables above: Qt picks its platform here. A QT_QPA_PLATFORM already set
    // wins over "offscreen".
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
