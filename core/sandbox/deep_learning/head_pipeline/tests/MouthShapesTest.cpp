#include "head_pipeline/MouthShapes.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendrill {
namespace {

using Faces = std::vector<std::vector<size_t>>;

/// A patch of skin (a 5 x 5 cm grid of 1 mm cells at z = 0.01, facing +z) in front of a row of teeth (a 2 x 1 cm grid
/// at z = 0), and an eyeball's stand-in of 840 faces far away, which is no part of the mouth.
struct Mouth {
    std::vector<cv::Point3f> vertices;
    Faces faces;
    size_t skinCount = 0, teethFirst = 0;
};

void addGrid(Mouth& m, int columns, int rows, float step, const cv::Point3f& origin)
{
    const size_t first = m.vertices.size();
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= columns; ++c)
            m.vertices.push_back(origin + cv::Point3f(step * static_cast<float>(c), step * static_cast<float>(r), 0));
    const auto at = [&](int r, int c) { return first + static_cast<size_t>(r * (columns + 1) + c); };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            m.faces.push_back({at(r, c), at(r, c + 1), at(r + 1, c + 1)});
            m.faces.push_back({at(r, c), at(r + 1, c + 1), at(r + 1, c)});
        }
}

Mouth mouth()
{
    Mouth m;
    addGrid(m, 50, 50, 0.001f, {-0.025f, -0.025f, 0.01f});
    m.skinCount = m.vertices.size();
    m.teethFirst = m.vertices.size();
    addGrid(m, 20, 10, 0.001f, {-0.01f, -0.005f, 0.f});
    addGrid(m, 20, 21, 0.001f, {0.5f, 0.5f, 0.f}); // 840 faces
    return m;
}

TEST(MouthShapes, TheMouthsPartsAreWhatIsNeitherSkinNorEyeball)
{
    const Mouth m = mouth();
    const std::vector<bool> parts = mouthPartVertices(m.vertices.size(), m.faces);
    EXPECT_FALSE(parts[0]);
    EXPECT_TRUE(parts[m.teethFirst]);
    EXPECT_FALSE(parts.back());
}

TEST(MouthShapes, SkinDrawnBehindTheTeethIsKeptInFrontAloneAndWithTheJawOpen)
{
    const Mouth m = mouth();
    const size_t count = m.vertices.size();
    // The lip drawn 1.5 cm back over the teeth's middle; the skin beside the teeth drawn back too, where nothing
    // lies behind it; a brow far above that moves up.
    std::vector<cv::Point3f> smile(count, {0, 0, 0}), brow(count, {0, 0, 0}), open(count, {0, 0, 0});
    for (size_t v = 0; v < m.skinCount; ++v) {
        const cv::Point3f& p = m.vertices[v];
        if (std::abs(p.x) < 0.004f && std::abs(p.y) < 0.003f)
            smile[v] = {0, 0, -0.015f};
        if (std::abs(p.x) > 0.02f)
            smile[v] = {0, 0, -0.015f};
        if (p.y > 0.02f)
            brow[v] = {0, 0.003f, 0};
    }
    // The open jaw brings the teeth forward by 5 mm under the skin it leaves as it is.
    for (size_t v = m.teethFirst; v < m.teethFirst + 21 * 11; ++v)
        open[v] = {0, 0, 0.005f};
    std::vector<std::vector<cv::Point3f>> shapes = {smile, brow, open};
    std::vector<cv::Point3f> keptOpen;
    keepLipsBeforeTeeth(m.vertices, m.faces, {"mouthSmile", "browUp", "jawOpen"}, shapes, keptOpen);

    ASSERT_EQ(keptOpen.size(), count);
    for (size_t v = 0; v < m.skinCount; ++v) {
        const cv::Point3f& p = m.vertices[v];
        const bool overTeeth = std::abs(p.x) < 0.01f && std::abs(p.y) < 0.005f;
        if (overTeeth) {
            // The open jaw's teeth reach z = 0.005: the skin over them stays in front, with and without the smile.
            EXPECT_GE(p.z + keptOpen[v].z, 0.005f + lipClearance - 1e-5f) << v;
            EXPECT_GE(p.z + shapes[0][v].z + keptOpen[v].z, 0.005f + lipClearance - 1e-5f) << v;
        }
        if (std::abs(p.x) > 0.02f) {
            EXPECT_FLOAT_EQ(shapes[0][v].z, -0.015f) << "nothing lies behind it: " << v;
        }
        EXPECT_EQ(shapes[1][v], brow[v]) << "the brow does not touch the mouth: " << v;
    }
    // The teeth themselves keep their motion.
    for (size_t v = m.teethFirst; v < count; ++v)
        EXPECT_EQ(shapes[2][v], open[v]);
}

} // namespace
} // namespace vendrill
