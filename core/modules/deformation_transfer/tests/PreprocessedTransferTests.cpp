/*
 * Tests carrying a template's deformation over to a second mesh through attachment data prepared
 * beforehand. The fixture deforms the template by a known affine map and extracts its transforms;
 * each test then writes the attachment data and feeds them back with those transforms. Because one
 * map holds over the whole template, the attached mesh has an exact expected position. Damaged
 * data must be refused with the vertices untouched.
 */
#include "deformation_transfer/PreprocessedTransfer.h"

#include "TestMeshes.h"
#include "base/Check.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace {

cv::Point3f affine(const cv::Point3f& p)
{
    return {1.1f * p.x + 0.05f * p.y + 0.002f, 0.95f * p.y, p.z + 0.1f * p.x + 0.001f};
}

class PreprocessedTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        for (const cv::Point3f& p : templ.vertices)
            deformed.push_back(affine(p));
        extractTransform(templ.vertices, templ.faces, deformed, transforms, 0.001f, 0.0001f, -2);
        // Shifts the mesh to x 0.012 to 0.036 and y 0.013 to 0.029, inside the template's 0 to
        // 0.05 square and 0.001 above it, so it has template vertices all round.
        for (cv::Point3f& p : hair.vertices)
            p += cv::Point3f(0.012f, 0.013f, 0.001f);
    }
    GridMesh templ = makeGrid(6, 6, 0.01f);
    GridMesh hair = makeGrid(3, 4, 0.008f);
    std::vector<cv::Point3f> deformed;
    cv::Mat transforms;
    test_support::TemporaryDirectory folder;
};

TEST_F(PreprocessedTransfer, AttachedMeshFollowsTheTemplate)
{
    const std::string path = folder / "data.bin";
    transferTransformPrepareData(templ.vertices, hair.vertices, hair.faces, path);
    std::vector<float> weights(hair.vertices.size(), 1.0f);
    weights[2] = std::numeric_limits<float>::quiet_NaN(); // takes its nearest template map unchanged
    std::vector<cv::Point3f> moved = hair.vertices;
    std::vector<cv::Mat> maps;
    transferTransform(path, transforms, moved, weights, &maps);
    ASSERT_EQ(maps.size(), hair.vertices.size());
    // `cv::Size` is width then height, so each map has 3 rows and 4 columns.
    EXPECT_EQ(maps[0].size(), cv::Size(4, 3));
    for (size_t i = 0; i < moved.size(); ++i)
        EXPECT_LT(cv::norm(moved[i] - affine(hair.vertices[i])), 5e-4) << i;
}

TEST_F(PreprocessedTransfer, BrokenDataFailsBeforeAnyVertexMoves)
{
    const std::string path = folder / "data.bin";
    transferTransformPrepareData(templ.vertices, hair.vertices, hair.faces, path);
    const std::string bytes = test_support::readFile(path);
    // Overwrites four bytes in a copy of the valid data, keeping the length, so each case differs
    // from good data in one field.
    const auto withInt = [&](size_t offset, std::int32_t value) {
        std::string changed = bytes;
        changed.replace(offset, sizeof value, reinterpret_cast<const char*>(&value), sizeof value);
        return changed;
    };
    // The mesh has 12 vertices, so a count of 5 and a neighbour 99 both disagree with it; 36 is
    // one past the template's last index, 35.
    const std::string cases[] = {
        bytes.substr(0, bytes.size() - 2), // short
        withInt(0, 5),                     // another vertex count
        withInt(4, 36),                    // a template vertex that does not exist
        withInt(8, 1 << 30),               // a neighbour count beyond the data
        withInt(12, 99),                   // a neighbour that does not exist
    };
    for (const std::string& data : cases) {
        std::istringstream stream(data);
        std::vector<cv::Point3f> moved = hair.vertices;
        EXPECT_ANY_THROW(transferTransform(stream, transforms, moved, std::vector<float>(moved.size(), 1.0f), nullptr));
        // A reader that moved vertices while still parsing would fail here on damage found late.
        EXPECT_EQ(moved, hair.vertices);
    }
    // The folder "no" was not created, so the file cannot be opened, and that must be reported.
    EXPECT_ANY_THROW(transferTransformPrepareData(templ.vertices, hair.vertices, hair.faces, folder / "no/data.bin"));
}

} // namespace
