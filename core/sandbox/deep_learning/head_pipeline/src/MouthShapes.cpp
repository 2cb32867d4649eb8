/*
 * Adds forward z to the offsets of face shapes wherever the moved skin would come closer than
 * lipClearance to the teeth and tongue, or fall behind them. The mouth's parts are told from the
 * skin by mesh connectivity, and their front is kept as a grid of largest z over x and y. The
 * jawOpen shape is corrected first; its result then serves as the open mouth that the other shapes
 * are also tested with. A mesh without mouth parts leaves the shapes untouched.
 */
#include "head_pipeline/MouthShapes.h"

#include "base/Check.h"
#include "mesh_utils/Topology.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace vendrill {

namespace {

// Components are recognised as eyeballs by exactly this face count; with any other count they
// would be taken for parts of the mouth.
constexpr size_t eyeballFaces = 840;
/// A shape moves a vertex when it moves it this far (metres).
constexpr float moved = 0.0002f;
// Each pass carries a push one edge further, so it reaches at most four edges from where it arose.
constexpr int spreadIterations = 4;

/// The farthest forward z of the mouth's parts over each millimetre of x and y, for the mesh moved by `offsets`.
class TeethFront {
public:
    TeethFront(const std::vector<cv::Point3f>& vertices, const std::vector<bool>& mouth,
               const std::vector<cv::Point3f>* offsets, const std::vector<cv::Point3f>* more)
    {
        for (size_t v = 0; v < vertices.size(); ++v) {
            if (!mouth[v])
                continue;
            cv::Point3f p = vertices[v];
            if (offsets)
                p += (*offsets)[v];
            if (more)
                p += (*more)[v];
            // Each vertex fills the 5 by 5 cells around it, which closes gaps between vertices
            // that lie more than a millimetre apart.
            for (int dy = -spread; dy <= spread; ++dy)
                for (int dx = -spread; dx <= spread; ++dx) {
                    auto [cell, added] = cells.try_emplace({index(p.x) + dx, index(p.y) + dy}, p.z);
                    if (!added)
                        cell->second = std::max(cell->second, p.z);
                }
        }
    }
    /// NaN where no part of the mouth lies.
    float at(const cv::Point3f& p) const
    {
        const auto found = cells.find({index(p.x), index(p.y)});
        return found == cells.end() ? NAN : found->second;
    }

private:
    static constexpr float side = 0.001f;
    static constexpr int spread = 2;
    // Rounds down rather than towards zero: -0.0004 falls in cell -1, while a plain cast would put
    // it in cell 0 together with 0.0004.
    static int index(float metres) { return static_cast<int>(std::floor(metres / side)); }
    std::map<std::pair<int, int>, float> cells;
};

// All three are indexed by vertex; only outer vertices have neighbours.
struct MouthSkin {
    std::vector<bool> mouth, outer;
    std::vector<std::vector<size_t>> neighbours;
};

// Corrects one shape in place. Each vertex takes the larger of the pushes it needs with the shape
// alone and with the shape on top of the open mouth; an `open` of another size, such as an empty
// one, drops the second test.
void keepShape(const std::vector<cv::Point3f>& vertices, const MouthSkin& skin, std::vector<cv::Point3f>& shape,
               const std::vector<cv::Point3f>& open)
{
    const bool withOpen = open.size() == shape.size();
    const TeethFront alone(vertices, skin.mouth, &shape, nullptr);
    const TeethFront opened(vertices, skin.mouth, &shape, withOpen ? &open : nullptr);
    std::vector<float> push(shape.size(), 0.f);
    for (size_t v = 0; v < shape.size(); ++v) {
        // Vertices the shape hardly moves ask for no push themselves but can still receive one
        // from the spreading below.
        if (!skin.outer[v] || std::sqrt(shape[v].dot(shape[v])) < moved)
            continue;
        for (const bool both : {false, true}) {
            if (both && !withOpen)
                continue;
            const cv::Point3f p = vertices[v] + shape[v] + (both ? open[v] : cv::Point3f(0, 0, 0));
            const float z = (both ? opened : alone).at(p);
            // With the front at 0.100 and the skin at 0.099 the push is 0.001 plus lipClearance.
            // Starting from 0, it can only move skin forward.
            if (!std::isnan(z))
                push[v] = std::max(push[v], z + lipClearance - p.z);
        }
    }
    // Spread over the outer skin around it, never below what a vertex needs itself.
    for (int i = 0; i < spreadIterations; ++i) {
        // Reading from push and writing to a copy keeps the result independent of the vertex
        // order.
        std::vector<float> next = push;
        for (size_t v = 0; v < push.size(); ++v) {
            if (!skin.outer[v] || skin.neighbours[v].empty())
                continue;
            float mean = 0;
            for (const size_t u : skin.neighbours[v])
                mean += push[u];
            // A vertex without a push whose neighbours all have 0.004 takes 0.002, so the push
            // fades outwards instead of ending in a step.
            next[v] = std::max(push[v], 0.5f * mean / static_cast<float>(skin.neighbours[v].size()));
        }
        push = std::move(next);
    }
    for (size_t v = 0; v < shape.size(); ++v)
        shape[v].z += push[v];
}

} // namespace

std::vector<bool> mouthPartVertices(size_t verticesCount, const std::vector<std::vector<size_t>>& faces)
{
    std::vector<std::vector<std::vector<size_t>>> components;
    std::vector<size_t> componentOfFace;
    findMeshConnectedComponents(verticesCount, faces, components, &componentOfFace);
    std::vector<bool> mouth(verticesCount, false);
    if (components.empty())
        return mouth;
    // The component with the most faces is taken as the skin; on a tie the first one stays.
    size_t skin = 0;
    for (size_t c = 0; c < components.size(); ++c)
        if (components[c].size() > components[skin].size())
            skin = c;
    for (size_t f = 0; f < faces.size(); ++f) {
        const size_t c = componentOfFace[f];
        if (c != skin && components[c].size() != eyeballFaces)
            for (const size_t v : faces[f])
                mouth[v] = true;
    }
    return mouth;
}

void keepLipsBeforeTeeth(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& shapes,
                         std::vector<cv::Point3f>& open)
{
    CHECK_EQ(names.size(), shapes.size());
    for (const auto& shape : shapes)
        CHECK_EQ(shape.size(), vertices.size()) << "one offset per vertex";
    MouthSkin skin;
    skin.mouth = mouthPartVertices(vertices.size(), faces);
    if (std::none_of(skin.mouth.begin(), skin.mouth.end(), [](bool b) { return b; }))
        return;
    // The skin in front of the teeth and the tongue in the neutral head, and its neighbours along the skin.
    const TeethFront neutral(vertices, skin.mouth, nullptr, nullptr);
    skin.outer.assign(vertices.size(), false);
    for (size_t v = 0; v < vertices.size(); ++v) {
        const float front = neutral.at(vertices[v]);
        // Skin already behind or too close to the front in the neutral head, such as the mouth's
        // lining, is left out, as it would otherwise be pushed out through the teeth.
        skin.outer[v] = !skin.mouth[v] && !std::isnan(front) && vertices[v].z > front + lipClearance;
    }
    skin.neighbours.assign(vertices.size(), {});
    for (const auto& face : faces)
        for (size_t k = 0; k < face.size(); ++k) {
            const size_t a = face[k], b = face[(k + 1) % face.size()];
            if (skin.outer[a] && skin.outer[b]) {
                // An edge shared by two faces is entered twice, so it counts double in the mean
                // against an edge on a border.
                skin.neighbours[a].push_back(b);
                skin.neighbours[b].push_back(a);
            }
        }
    // Must run before the other shapes, which are tested with the corrected open mouth. Without a
    // jawOpen shape, `open` stays as the caller passed it and is used if it has one offset per
    // vertex.
    const auto jaw = std::find(names.begin(), names.end(), "jawOpen");
    if (jaw != names.end()) {
        auto& shape = shapes[static_cast<size_t>(jaw - names.begin())];
        keepShape(vertices, skin, shape, {});
        open = shape;
    }
    for (size_t s = 0; s < shapes.size(); ++s)
        if (names[s] != "jawOpen")
            keepShape(vertices, skin, shapes[s], open);
}

} // namespace vendrill
