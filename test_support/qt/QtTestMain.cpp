// The main function of the test programs that need a Qt application: every test runs with a home, settings, data,
// documents and runtime folder of its own, none of which outlives the program, and on the off-screen platform unless
// the caller chose another. PLUMORA_QT_WIDGETS selects a QApplication over a QCoreApplication.

#include "test_support/QtTestMain.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#if PLUMORA_QT_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include <cstdlib>
#include <sys/stat.h>

namespace {

std::string home;

} // namespace

const std::string& testHome()
{
    return home;
}

int main(int argc, char** argv)
{
    const test_support::TemporaryDirectory folder;
    home = folder.path();
    // A runtime folder of our own, so that no assistant or service of the user answers the tests.
    const std::string runtime = home + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (home + "/Documents").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TestApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
