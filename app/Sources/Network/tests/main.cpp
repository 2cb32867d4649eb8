/*
 * Runs the network tests in a temporary home, whose path testHome() hands out; the environment is
 * redirected before the Qt application starts, so that paths derived from it lead there.
 */
#include <test_support/Files.h>

#include <QGuiApplication>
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
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    QCoreApplication::setApplicationName("network_tests");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
