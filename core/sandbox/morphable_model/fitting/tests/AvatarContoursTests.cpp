/*
 * Checks three things against small synthetic shapes: the binary file of match records, the choice
 * of avatar faces that lie over a template submesh, and the contour adjustment of a fitted avatar.
 * The record test writes through a file and then feeds cut or altered bytes through string
 * streams, so it covers both the path and the stream overload of the loader. The other two build
 * their geometry in code and compare the results with counts or with a copy taken before the call.
 * The tests share no state, and files go into a temporary directory.
 */
#include "fitting/AvatarContours.h"

#include "TestShapes.h"
#include "base/Check.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

// Compares bytes rather than values, so -0.0f and 0.0f count as different. The empty case is
// settled first because data() of an empty vector may be null, which memcmp must not be given.
bool sameRecords(const std::vector<MatchInfo>& a, const std::vector<MatchInfo>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(MatchInfo)) == 0);
}

TEST(TemplateMatches, RoundTripAndShortOrOversizedData)
{
    test_support::TemporaryDirectory folder;
    const std::vector<MatchInfo> written = {{3, 7, 0.25f, 1.0f / 3.0f}, {-1, 0, -0.0f, 1e-30f}};
    saveMatchesInfo(folder / "matches.bin", written);
    // A 4-byte count is followed by 16 bytes per record, so two records take 4 + 32 = 36 bytes.
    EXPECT_EQ(test_support::readFile(folder / "matches.bin").size(), 4u + 16u * 2);
    // Starts with more elements than the file holds, so the load has to shrink the vector and not
    // just overwrite its front.
    std::vector<MatchInfo> read(5);
    loadMatchesInfo(folder / "matches.bin", read);
    EXPECT_TRUE(sameRecords(read, written));

    saveMatchesInfo(folder / "none.bin", {});
    EXPECT_EQ(test_support::readFile(folder / "none.bin"), std::string(4, '\0'));
    loadMatchesInfo(folder / "none.bin", read);
    EXPECT_TRUE(read.empty());

    const std::string bytes = test_support::readFile(folder / "matches.bin");
    // Three bytes cannot hold the 4-byte count. This is read as no records and empties the vector,
    // whereas the damaged inputs below have a complete count and must throw.
    std::istringstream shortCount(bytes.substr(0, 3));
    read.resize(2);
    loadMatchesInfo(shortCount, read);
    EXPECT_TRUE(read.empty());
    // The first input lacks the last byte of its last record; the second is a count with every bit
    // set and no record behind it.
    for (const std::string& broken : {bytes.substr(0, bytes.size() - 1), std::string("\xff\xff\xff\xff", 4)}) {
        std::istringstream stream(broken);
        EXPECT_ANY_THROW(loadMatchesInfo(stream, read));
    }
    EXPECT_ANY_THROW(saveMatchesInfo(folder / "missing/matches.bin", written));
}

TEST(AvatarSubmesh, SelectsFacesOverListedTemplateFacesAndDropsLoneOnes)
{
    // The template is a grid of 10 x 10 cells of 1 cm; its submesh is the left half, plus one face listed with its
    // corners turned, which must not count.
    const size_t n = 11;
    std::vector<cv::Point3f> templ;
    std::vector<std::vector<size_t>> templateFaces;
    std::vector<std::vector<size_t>> submesh;
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
            templ.emplace_back(0.01f * float(c), 0.01f * float(r), 0.0f);
    for (size_t r = 0; r + 1 < n; ++r)
        for (size_t c = 0; c + 1 < n; ++c) {
            // Index of the cell's corner with the smallest x and y. For r = 1, c = 2 it is 13, and
            // the cell's corners are 13, 14, 25 and 24; both triangles share the diagonal 13-25.
            const size_t a = r * n + c;
            const std::vector<size_t> first = {a, a + 1, a + n + 1};
            const std::vector<size_t> second = {a, a + n + 1, a + n};
            templateFaces.push_back(first);
            templateFaces.push_back(second);
            if (c < 5) {
                submesh.push_back(first);
                submesh.push_back(second);
            } else if (c == 8 && r == 8) {
                submesh.push_back({first[1], first[2], first[0]});
            }
        }
    // The avatar: the same grid 1 mm above, and one triangle 2 cm above the left half, too far to count.
    vendrill::Mesh avatar;
    avatar.vertices = templ;
    for (cv::Point3f& p : avatar.vertices)
        p.z = 0.001f;
    avatar.faces = templateFaces;
    // The grid's vertices take indices 0 to 120, so 121 and above belong to the raised triangle,
    // and the check on face[0] below can recognise it.
    const size_t lifted = avatar.vertices.size();
    avatar.vertices.push_back({0.01f, 0.01f, 0.02f});
    avatar.vertices.push_back({0.02f, 0.01f, 0.02f});
    avatar.vertices.push_back({0.02f, 0.02f, 0.02f});
    avatar.faces.push_back({lifted, lifted + 1, lifted + 2});

    std::vector<std::vector<size_t>> faces;
    extractSubmesh(avatar, templ, templateFaces, submesh, faces);
    // The left half's 100 faces but the two at its outer corners, which no other selected face shares.
    EXPECT_EQ(faces.size(), 98u);
    for (const std::vector<size_t>& face : faces) {
        // Five cells of 1 cm end at x = 0.05; the extra 0.0001 absorbs float rounding.
        EXPECT_LT(avatar.vertices[face[0]].x, 0.0501f);
        EXPECT_LT(face[0], lifted);
    }
}

TEST(AvatarContours, MoveOnlyContourVertices)
{
    std::vector<std::vector<size_t>> contours;
    initializeAvatarContours(contours);
    ASSERT_EQ(contours.size(), 11u);
    const Shape head = makeIcosphere(4, 0.1f); // 2562 vertices: too few for the contours
    std::vector<cv::Point3f> moved = head.vertices;
    EXPECT_THROW(refindAlongContoursForAvatar(head.vertices, moved), vendrill::CheckFailure);

    const Shape big = makeIcosphere(5, 0.1f);
    std::vector<cv::Point3f> transformed = big.vertices;
    for (cv::Point3f& p : transformed)
        p *= 1.2f;
    // The call changes its second argument in place, so the comparison needs a copy taken
    // beforehand.
    const std::vector<cv::Point3f> before = transformed;
    refindAlongContoursForAvatar(big.vertices, transformed);
    std::vector<bool> onContour(big.vertices.size(), false);
    for (const std::vector<size_t>& contour : contours)
        for (size_t v : contour)
            onContour[v] = true;
    for (size_t i = 0; i < transformed.size(); ++i)
        if (!onContour[i]) {
            ASSERT_EQ(transformed[i], before[i]) << i;
        }
}

} // namespace
