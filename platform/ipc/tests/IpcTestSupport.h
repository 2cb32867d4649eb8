#pragma once

#include "test_support/Files.h"

#include <cstdlib>
#include <string>

namespace plumora::ipc {

/// Points $XDG_RUNTIME_DIR at a fresh private folder for one test, and back when it ends.
class PrivateRuntimeFolder {
public:
    PrivateRuntimeFolder()
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            previous_ = old;
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    }
    ~PrivateRuntimeFolder()
    {
        if (previous_.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
    }
    const std::string& path() const { return folder_.path(); }

private:
    test_support::TemporaryDirectory folder_;
    std::string previous_;
};

} // namespace plumora::ipc
