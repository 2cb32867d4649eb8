#pragma once

#include <QApplication>

namespace plumora {

/// A widgets application that lives as long as one test, or one fixture, of the shell.
class TestApplication {
public:
    TestApplication() = default;
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;

private:
    // The application keeps the count and the words it was given, so they are members made before it.
    int argc_ = 1;
    char name_[16] = "shell_tests";
    char* argv_[2] = {name_, nullptr};
    QApplication application_{argc_, argv_};
};

} // namespace plumora
