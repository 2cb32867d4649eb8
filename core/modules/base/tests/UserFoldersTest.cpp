/*
 * Runs `userFolder` over a table of values for its own variable and for HOME, changing the real
 * process environment for each row and restoring it afterwards. A row with an expected path
 * compares the result; a row without one requires a `runtime_error` whose text names both
 * variables.
 */
#include "base/UserFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

/// Sets or clears an environment variable for one scope, and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        // Copied at once, because a later `setenv` or `unsetenv` may invalidate the pointer
        // `getenv` returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    // A variable that was unset before is removed again, not left as an empty string.
    ~ScopedVariable() { set(old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const char* value) const
    {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserFolder, TheVariableWhenAbsoluteElseBelowHomeElseARefusalNamingBoth)
{
    // HOME "/" gives "//.local/share", as the parts are joined by a slash without tidying.
    const struct {
        const char* variable;
        const char* home;
        const char* expected; // nullptr: refused
    } cases[] = {
        {"/data/own", "/home/u", "/data/own"},
        {"/", "/home/u", "/"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {"relative/data", "/home/u", "/home/u/.local/share"}, // only an absolute path counts
        {"/data/own", nullptr, "/data/own"},
        {nullptr, "/", "//.local/share"},
        {nullptr, nullptr, nullptr},
        {"relative/data", "relative/home", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + ", HOME " + (c.home ? c.home : "(unset)"));
        // Both objects live for one pass of the loop, so `continue` restores the environment too.
        const ScopedVariable variable("PLUMORA_TEST_DATA_HOME", c.variable);
        const ScopedVariable home("HOME", c.home);
        if (c.expected) {
            EXPECT_EQ(vendrill::userFolder("PLUMORA_TEST_DATA_HOME", ".local/share", "a test folder"), c.expected);
            continue;
        }
        try {
            vendrill::userFolder("PLUMORA_TEST_DATA_HOME", ".local/share", "a test folder");
            // Reached when nothing was thrown; it records the failure and lets the remaining rows
            // run.
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Neither PLUMORA_TEST_DATA_HOME nor HOME names a test folder");
        }
    }
}

} // namespace
