/*
 * Checks that landmarks expressed as weighted sums of mesh vertices survive computing, saving,
 * loading and converting back to points. The first test places 68 landmarks inside faces of a
 * sphere, so the conversion on the same sphere must return them. The second covers absent files
 * and short or inconsistent data: a missing file gives a converter without coefficients, while a
 * broken stream throws.
 */
#include "fitting/LandmarksConverter.h"

#include "TestShapes.h"
#include "base/Check.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(LandmarksConverter, ReproducesLandmarksOnTheSurfaceAndThroughAFile)
{
    const Shape sphere = makeIcosphere(2, 0.1f);
    std::vector<cv::Point3f> landmarks;
    for (size_t i = 0; i < 68; ++i) {
        const std::vector<size_t>& f = sphere.faces[i * 3];
        // Weights of 1/4, 1/2 and 1/4 put the point strictly inside its face, and the unequal
        // middle weight would reveal corners that got mixed up.
        landmarks.push_back((sphere.vertices[f[0]] + sphere.vertices[f[1]] * 2.0f + sphere.vertices[f[2]]) * 0.25f);
    }
    // A landmark that is not a number gets an empty coefficient list, and that gap has to survive
    // the file and come back as NaN.
    landmarks[5] = cv::Point3f(nan, 0, 0);
    const LandmarksConverter computed(sphere.vertices, sphere.faces, landmarks);
    ASSERT_EQ(computed.decompositionCoeffs.size(), 68u);
    EXPECT_TRUE(computed.decompositionCoeffs[5].empty());
    for (size_t i = 0; i < 68; ++i)
        if (!computed.decompositionCoeffs[i].empty()) {
            float sum = 0;
            for (const auto& entry : computed.decompositionCoeffs[i])
                sum += entry.second;
            // Weights that add up to 1 make a landmark follow the mesh when the whole mesh is
            // shifted.
            EXPECT_NEAR(sum, 1.0f, 1e-6);
        }

    test_support::TemporaryDirectory folder;
    saveDecompositionCoeffs(folder / "facial_landmarks.bin", computed.decompositionCoeffs);
    const LandmarksConverter loaded(folder / "facial_landmarks.bin");
    EXPECT_EQ(loaded.decompositionCoeffs, computed.decompositionCoeffs) << "bit for bit";

    std::vector<cv::Point3f> converted;
    loaded.convertLandmarks(sphere.vertices, converted);
    ASSERT_EQ(converted.size(), 68u);
    for (size_t i = 0; i < 68; ++i) {
        if (i == 5 || i == 60 || i == 64)
            EXPECT_TRUE(std::isnan(converted[i].x)) << i;
        else
            EXPECT_LT(cv::norm(converted[i] - landmarks[i]), 1e-6) << i;
    }
    EXPECT_FALSE(loaded.decompositionCoeffs[60].empty()) << "the mouth corners are stored, but never converted";
    // The coefficients refer to vertices of the full sphere, so a mesh with a single vertex must
    // be refused rather than read past its end.
    EXPECT_THROW(loaded.convertLandmarks({cv::Point3f()}, converted), vendrill::CheckFailure);
    EXPECT_ANY_THROW(saveDecompositionCoeffs(folder / "missing/facial_landmarks.bin", computed.decompositionCoeffs));
}

TEST(LandmarksConverter, MissingOrBrokenFiles)
{
    // Holds one point beforehand, so the check shows that converting without coefficients clears
    // the output.
    std::vector<cv::Point3f> converted = {cv::Point3f()};
    LandmarksConverter("").convertLandmarks({cv::Point3f()}, converted);
    EXPECT_TRUE(converted.empty());
    EXPECT_TRUE(LandmarksConverter("/nonexistent/facial_landmarks.bin").decompositionCoeffs.empty());

    const auto bytesOf = [](std::initializer_list<std::int32_t> words) {
        return std::string(reinterpret_cast<const char*>(words.begin()), words.size() * sizeof(std::int32_t));
    };
    std::istringstream empty(bytesOf({0}));
    EXPECT_TRUE(LandmarksConverter(empty).decompositionCoeffs.empty());
    // In turn: two landmarks announced but only one list present, three entries announced with two
    // words behind them, a negative count, and a huge entry count with nothing after it.
    for (const std::string& bytes : {bytesOf({2, 0}), bytesOf({1, 3, 0, 0}), bytesOf({-1}), bytesOf({1, 1 << 30})}) {
        std::istringstream stream(bytes);
        // The braces are needed: with parentheses the statement would declare a new variable named
        // `stream` instead of building a converter from the existing one.
        EXPECT_ANY_THROW(LandmarksConverter{stream});
    }
}

} // namespace
