/*
 * Checks the matrix dumps to standard output and to files, the checksum over the words of a
 * matrix, and the way match_mat1 records a matrix once and later compares against it. The console
 * tests capture standard output around a call and compare the whole text, so spacing and the
 * closing blank line count too. The MatchFile fixture moves the process into a temporary
 * directory, because match_mat1 keeps its files under a relative path.
 */
#include "rgbd_utils/mat_dump.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(MatrixDump, StandardOutputFormats)
{
    const double m[] = {1, 2, 3, 4, 5, 6};
    CaptureStdout();
    dump_matc(m, 2, 3, 3);
    EXPECT_EQ(GetCapturedStdout(), "1 2 3\n4 5 6\n\n");

    // Values print with up to ten significant digits and no trailing zeros, so 1.0 / 3 becomes
    // 0.3333333333 and 1 stays 1.
    const double third[] = {1.0 / 3, 2.0 / 3, 1};
    CaptureStdout();
    dump_mat(third, 1, 3);
    EXPECT_EQ(GetCapturedStdout(), "0.3333333333 0.6666666667 1\n\n");

    // With no rows just the closing newline remains.
    CaptureStdout();
    dump_mat(m, 0, 3);
    EXPECT_EQ(GetCapturedStdout(), "\n");
}

TEST(MatrixDump, AutomaticStepsKeepTheLastRows)
{
    std::vector<float> m(100 * 100);
    std::iota(m.begin(), m.end(), 0.0f);
    CaptureStdout();
    dump_matf(m.data(), 100, 100);
    const std::string text = GetCapturedStdout();
    std::string expected;
    std::vector<int> rows;
    // A 100 x 100 matrix is thinned to a step of 6 both ways: rows 0, 6, ..., 90, then 96 to 99 in
    // full. Columns have no such tail: they stop at 96, as 96 + 6 is past the end.
    for (int i = 0; i <= 90; i += 6)
        rows.push_back(i);
    for (int i = 96; i < 100; ++i)
        rows.push_back(i);
    for (int i : rows)
        for (int j = 0; j < 100; j += 6)
            expected += std::to_string(i * 100 + j) + (j + 6 < 100 ? " " : "\n");
    EXPECT_EQ(text, expected + "\n");
}

TEST(MatrixDump, FileDumpsReportTheirResult)
{
    test_support::TemporaryDirectory folder;
    const double m[] = {0.1, 2, 3, 4};
    // Two rows of one column at stride 2 pick m[0] and m[2], hence 0.1 and 3.
    EXPECT_EQ(dump_mat_file((folder / "m.txt").c_str(), m, 2, 1, 2), 0);
    EXPECT_EQ(test_support::readFile(folder / "m.txt"), "0.1\n3\n\n");
    EXPECT_EQ(dump_mat_file((folder / "missing/m.txt").c_str(), m, 2, 2, 0), EOF);
}

TEST(MatrixDump, ChecksumOfATriangleOfWords)
{
    const double one = 1.0;
    EXPECT_EQ(checksum(&one, 1, 1, 0), 0x3ff00000u);
    EXPECT_EQ(checksum(&one, 0, 1, 0), 0u);
    // Two rows of one double: the second row is at 2 cols - 1 = 1 word, the lower half of 2.0 (zero).
    const double m[] = {1.0, 2.0, -1.0};
    EXPECT_EQ(checksum(m, 3, 1, 1), 0x3ff00000u);
    // Row 0 adds four words, row 1 three (from its own start, so the first three words of {2, -1}).
    EXPECT_EQ(checksum(m, 2, 2, 1), 0x3ff00000u + 0x40000000u + 0x40000000u);
}

class MatchFile : public testing::Test {
protected:
    void SetUp() override
    {
        // Where a colon is an ordinary character in file names, this directory makes
        // "f:/mat_probe.txt" resolve inside the temporary folder.
        std::filesystem::create_directory(folder / "f:");
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.path());
    }
    // The working directory belongs to the whole process, so it is put back before the folder
    // member is destroyed.
    void TearDown() override { std::filesystem::current_path(previous); }

    test_support::TemporaryDirectory folder;
    std::filesystem::path previous;
};

TEST_F(MatchFile, RecordsThenReportsTheFirstDifference)
{
    std::vector<double> m(4 * 8);
    std::iota(m.begin(), m.end(), 0.0);
    CaptureStdout();
    match_mat1(m.data(), 4, 6, 8, "probe");
    match_mat1(m.data(), 4, 6, 8, "probe");
    EXPECT_EQ(GetCapturedStdout(), "");
    // The file holds the full stride, 4 * 8 doubles, though 6 columns are compared.
    EXPECT_EQ(std::filesystem::file_size("f:/mat_probe.txt"), 32 * sizeof(double));

    // The stored value here is 2 * 8 + 5 = 21. The report gives the new value first, then the
    // stored one, and stops before the change in row 3.
    m[2 * 8 + 5] = 0.5;
    m[3 * 8 + 1] = 0.25;
    // Beyond cols nothing is compared.
    m[1 * 8 + 7] = 99;
    CaptureStdout();
    match_mat1(m.data(), 4, 6, 8, "probe");
    EXPECT_EQ(GetCapturedStdout(), "diff mat probe at 2 5 : 0.5 21\n");

    // A longer matrix than the stored one differs where the file ends; a long name needs no fixed buffer.
    std::filesystem::create_directory("f:/mat_long");
    const std::string name = "long/" + std::string(250, 'n');
    match_mat1(m.data(), 1, 6, 8, name.c_str());
    CaptureStdout();
    match_mat1(m.data(), 2, 6, 8, name.c_str());
    EXPECT_EQ(GetCapturedStdout(), "diff mat " + name + " at 1 0 : 8 missing\n");
}

} // namespace
