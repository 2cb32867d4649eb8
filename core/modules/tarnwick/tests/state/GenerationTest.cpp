#include "tarnwick/tarnwick.h"

#include "TarnwickVars.h"

#include "base/LibraryError.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

namespace {

std::string lastError()
{
    char text[128];
    getLastError(text, sizeof text);
    return text;
}

TEST(Generation, RefusesOtherPipelinesAndAnUnstartedLibrary)
{
    vendrill::setLibraryError("earlier failure");
    TarnwickParams params;
    params.photoPath = test_support::astronautPortrait;
    params.type = static_cast<TarnwickPipelineType>(3);
    EXPECT_EQ(generateAvatar(&params, nullptr), -1);
    EXPECT_EQ(lastError(), "earlier failure");

    ASSERT_EQ(tarnwick::vars().networkManager, nullptr);
    for (const TarnwickPipelineType type : {HEAD_PIPELINE, ANIMATED_FACE_PIPELINE}) {
        params.type = type;
        EXPECT_EQ(generateAvatar(&params, nullptr), -101);
        EXPECT_EQ(lastError(), "earlier failure");
    }
    EXPECT_EQ(generateAvatar(nullptr, nullptr), -1);
}

} // namespace
