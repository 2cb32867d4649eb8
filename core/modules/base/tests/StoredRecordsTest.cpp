/*
 * Checks that record files are screened before OpenCV parses them. The first test passes raw texts
 * to the screening function, which returns a value only for text it refuses. The second goes
 * through files, plain and compressed, and expects a refusal to throw an error naming the path.
 */
#include "base/StoredRecords.h"

#include "base/Gzip.h"

#include <test_support/Files.h>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace vendrill {
namespace {

TEST(StoredRecords, refusesOnlyTextOnWhichTheParserLoops)
{
    // The accepted texts matter as much as the refused ones, since screening must not reject valid
    // records. A second %YAML header is fine after "..." but refused without it. The text with a
    // zero byte needs an explicit length, because a plain literal would end there.
    const struct {
        std::string text;
        bool refused;
    } cases[] = {
        {"%YAML:1.0\n---\nvalue: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: f\n   data: [ 0. ]\n", false},
        {"%YAML:1.0\n# made by hand\n\nfaces:\n   -\n      rect: [ 1, 2, 3, 4 ]\n", false},
        {"%YAML:1.0\n---\na: 1\n...\n%YAML:1.0\n---\nb: 2\n", false},
        {"  {\n  \"a\": 1\n}", false},
        {"<?xml version=\"1.0\"?>\n  <opencv_storage/>", false},
        {"", false},
        // Found by fuzzing: each of these made the parser loop for ever.
        {std::string("%YAML:1.0\na: [ 1,\0 2 ]\n", 21), true},
        {"%YAML:1.0\n  ce: 0. \n-s -\n", true},
        {"%YAML:1.0\n e:-s\n:\n:", true},
        {"%YAML:1.0\n# a comment\n e: -s\n:\n:", true},
        {"%YAML:1.0\na: 1\n---\n e: -s\n:\n:", true},
        {"%YAML:1.0\n----\xff\n%\nn", true},
        {"%YAML:1.0\na: 1\n%YAML:1.0\nb: 2\n", true},
        {"\ta: 1\n", true},
        {"%YAML:1.0\nnec:  n\n...\n-\n\n]\n", true},
        {"%YAML:1.0\n---\na: 1\n...\n- 1\n", true},
        {"%YAML:1.0\n---  ...-\nname: x\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unparsableRecordText(c.text).has_value(), c.refused) << c.text;
}

TEST(StoredRecords, opensWhatOpenCvWroteAndNamesTheFileItRefuses)
{
    const test_support::TemporaryDirectory folder;
    const std::string written = folder / "written.yml";
    {
        // The inner scope closes the storage, which completes the file before it is read back.
        cv::FileStorage storage(written, cv::FileStorage::WRITE);
        storage << "value" << cv::Mat::eye(2, 2, CV_32F) << "list" << std::vector<int>{1, 2};
    }
    cv::FileStorage storage = openRecordForReading(written);
    ASSERT_TRUE(storage.isOpened());
    EXPECT_EQ(cv::countNonZero(storage["value"].mat() != cv::Mat::eye(2, 2, CV_32F)), 0);

    // A missing file is not an error here: the caller gets a storage that is not open and has to
    // check it.
    EXPECT_FALSE(openRecordForReading(folder / "missing.yml").isOpened());

    // A compressed record is judged by its inflated text.
    const std::string compressed = folder / "written.yml.gz";
    {
        cv::FileStorage storage(compressed, cv::FileStorage::WRITE);
        storage << "list" << std::vector<int>{1, 2};
    }
    EXPECT_EQ(openRecordForReading(compressed)["list"].size(), 2u);

    std::string loopingGzip;
    // The same looping text is hidden inside valid gzip data, so screening the compressed bytes
    // alone would not find it.
    ASSERT_TRUE(gzipDeflate("%YAML:1.0\n e:-s\n:\n:", loopingGzip));
    // The last entry is plain text under a .gz name, which is refused too.
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"looping.yml", "%YAML:1.0\n e:-s\n:\n:"},
                                      {"looping.yml.gz", loopingGzip},
                                      {"plain.yml.gz", "a: 1\n"}}) {
        const std::string path = folder / name;
        test_support::writeFile(path, bytes);
        try {
            openRecordForReading(path);
            // Reached only if nothing was thrown; an exception of another type escapes the handler
            // and fails the test as well.
            ADD_FAILURE() << "opened " << name;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace vendrill
