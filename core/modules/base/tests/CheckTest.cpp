/*
 * Pins down the message text of failed checks and how often their operands are evaluated.
 */
#include "base/Check.h"

#include <gmock/gmock.h>
#include <opencv2/core/hal/interface.h>

using testing::StrEq;
using testing::ThrowsMessage;
using vendrill::CheckFailure;

TEST(Check, FailuresThrowWithTheirText)
{
    const int type = 16;
    EXPECT_THAT([] { CHECK(type < 0) << "sign"; }, ThrowsMessage<CheckFailure>(StrEq("Check failed: type < 0 sign")));
    // The message shows 0 because the macro CV_8U is expanded before it becomes text.
    EXPECT_THAT([&] { CHECK_EQ(type, CV_8U) << 7; },
                ThrowsMessage<CheckFailure>(StrEq("Check failed: type == 0 (16 vs. 0) 7")));
    EXPECT_THAT([] { LOG(FATAL) << "gave up"; }, ThrowsMessage<CheckFailure>(StrEq("gave up")));
}

TEST(Check, APassingCheckEvaluatesItsOperandsOnceAndItsTextNever)
{
    int calls = 0;
    // The two conditions raise the count to 2; evaluating either streamed text would raise it
    // further.
    CHECK(++calls) << ++calls;
    CHECK_GE(++calls, 0) << ++calls;
    EXPECT_EQ(calls, 2);
}
