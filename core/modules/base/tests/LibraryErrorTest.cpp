/*
 * Checks how exceptions become error codes at the library boundary and how commands are run. The
 * error text outlives the call that set it, so the order of the calls in the first test matters.
 */
#include "base/LibraryError.h"

#include "base/Check.h"
#include "base/OsUtils.h"

#include <gmock/gmock.h>

#include <stdexcept>

using namespace vendrill;

TEST(LibraryError, TheBoundaryTurnsEachKindOfExceptionIntoItsCode)
{
    struct Case {
        void (*raise)();
        int code;
    };
    // Both a failed check and exhausted memory give -3, and a thrown value that is no exception
    // object gives -42.
    const Case cases[] = {
        {[] { throw std::out_of_range("index"); }, -1},
        {[] { throw std::runtime_error("disk"); }, -2},
        {[] { CHECK_EQ(1, 2); }, -3},
        {[] { throw std::bad_alloc(); }, -3},
        {[] { throw 7; }, -42},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(callExported("generateHeadAvatar", c.raise), c.code);
        EXPECT_EQ(getLibraryError(), "Error occurred in native library. Error code: " + std::to_string(c.code));
    }

    EXPECT_EQ(callExported("fine", [] { return 5; }), 5);
    // A callable that returns nothing yields 0 for success.
    EXPECT_EQ(callExported("fine", [] {}), 0);
    EXPECT_EQ(getLibraryError(), "Error occurred in native library. Error code: -42") << "success keeps the text";

    // Here the caller gets the given fallback, and the code shows up only in the error text.
    EXPECT_FALSE(callExportedOr("query", false, []() -> bool { throw std::runtime_error("x"); }));
    EXPECT_EQ(getLibraryError(), "Error occurred in native library. Error code: -2");
    setLibraryError("Unable to initialize resources!");
    EXPECT_EQ(getLibraryError(), "Unable to initialize resources!");
}

TEST(OsUtils, CommandsTakeArgumentsWithoutAShell)
{
    EXPECT_EQ(execCmd({"printf", "abc"}), "abc");
    // A shell would expand these characters; they must arrive unchanged as one argument.
    EXPECT_EQ(execCmd({"printf", "%s", "$(echo no); `x`"}), "$(echo no); `x`");
    // The output is 300 zero bytes, so it must not be cut at the first one.
    EXPECT_EQ(execCmd({"head", "-c", "300", "/dev/zero"}).size(), 300u);
    EXPECT_EQ(execCmd({"true"}), "");
    EXPECT_THROW(execCmd({"/nonexistent/program"}), std::runtime_error);
    EXPECT_EQ(getMachineName(), "name_unknown");
}
