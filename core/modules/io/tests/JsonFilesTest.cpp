/*
 * Writes one JSON document in both layouts and compares the files byte for byte, then checks that
 * a write into a folder that does not exist both logs and throws.
 */
#include "io/JsonFiles.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using vendrill::JsonLayout;
using vendrill::writeJsonDocument;

TEST(JsonFiles, BothLayoutsAndAFailedWrite)
{
    test_support::TemporaryDirectory folder;
    Json::Value document(Json::objectValue);
    // The slash must come out unescaped in both layouts.
    document["name"] = "base/short";
    document["sets"]["weight"] = 0.5;
    writeJsonDocument(folder / "indented.json", document, JsonLayout::indented, "unused ");
    // Three spaces a level, and no newline after the last brace.
    EXPECT_EQ(test_support::readFile(folder / "indented.json"),
              "{\n   \"name\" : \"base/short\",\n   \"sets\" : \n   {\n      \"weight\" : 0.5\n   }\n}");
    writeJsonDocument(folder / "line.json", document, JsonLayout::oneLine, "unused ");
    EXPECT_EQ(test_support::readFile(folder / "line.json"), R"({"name":"base/short","sets":{"weight":0.5}})");

    // The caller's text and the path at error level, and the failure goes on to the caller.
    const std::string path = folder / "missing/list.json";
    // Capture has to start before the throwing call. EXPECT_THROW swallows the exception, so the
    // captured text can still be read afterwards.
    CaptureStderr();
    EXPECT_THROW(writeJsonDocument(path, document, JsonLayout::indented, "cannot open the file "), std::runtime_error);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("cannot open the file " + path));
}
