/*
 * Turns a head mesh and its 68 landmarks into a motion capture folder holding landmark
 * coefficients, a face patch, shape names and a looping idle motion. Builders and checks come in
 * pairs, and a check throws RuleBreach at the first rule it finds broken. writeMotionCaptureFolder
 * runs each builder followed by its check, and touches the disk only once all three checks have
 * passed. The landmark coefficients and the patch are both taken from the head's largest connected
 * piece. The patch check needs the coefficients too, because the vertices they name must be
 * covered by the patch.
 */
#include "resources/MotionCaptureFiles.h"

#include "face_analysis/TrackingLandmarks.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Topology.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace vendrill::resources {

namespace {

constexpr size_t landmarkCount = 68;

/// The faces of the head's largest piece: the skin, without eyeballs or teeth.
std::vector<std::vector<size_t>> skinFaces(const MappedHead& head)
{
    std::vector<std::vector<std::vector<size_t>>> components;
    findMeshConnectedComponents(head.vertices.size(), head.faces, components);
    // The strict comparison below keeps the first of several equally large pieces. With no pieces
    // at all the loop does not run and index 0 must not be read, hence the empty test at the
    // return.
    size_t largest = 0;
    for (size_t c = 0; c < components.size(); ++c)
        if (components[c].size() > components[largest].size())
            largest = c;
    return components.empty() ? std::vector<std::vector<size_t>>{} : components[largest];
}

bool finite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

template <typename T>
void put(std::string& bytes, T value)
{
    // The value is appended in the machine's own byte order, without padding, so the layout of the
    // output is exactly the sequence of calls to put.
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.append(raw, sizeof(T));
}

} // namespace

DecompositionCoeffs landmarkCoeffs(const MappedHead& head, const std::vector<cv::Point3f>& landmarks)
{
    // The count is fixed because landmarks are addressed by number later, for example by the pairs
    // in landmarksAcrossGaps.
    if (landmarks.size() != landmarkCount)
        throw RuleBreach(facialLandmarksRule, "there are " + std::to_string(landmarks.size()) + " landmarks, not 68");
    // Only the skin: a lid point must not land on the eyeball behind the lid, nor a lip point on a tooth.
    DecompositionCoeffs coeffs;
    computeDecompositionCoeffs(head.vertices, skinFaces(head), landmarks, coeffs);
    // A landmark with a NaN or infinite coordinate counts as absent. Its list is emptied but stays
    // in place, so that the other landmarks keep their numbers. The checks below read an empty
    // list as "no such landmark".
    for (size_t i = 0; i < landmarks.size(); ++i)
        if (!finite(landmarks[i]))
            coeffs[i].clear();
    return coeffs;
}

// Rebuilds each landmark from its weighted vertices and tests the result, so it depends on nothing
// but the head and the coefficients. Absent landmarks are accepted unless they belong to a pair
// across a gap.
void checkLandmarkCoeffs(const MappedHead& head, const DecompositionCoeffs& coeffs)
{
    const auto breach = [](const std::string& detail) { throw RuleBreach(facialLandmarksRule, detail); };
    if (coeffs.size() != landmarkCount)
        breach("there are " + std::to_string(coeffs.size()) + " lists, not 68");
    // Absent landmarks keep NaN here. The pair loop refuses an empty list before it reads a point,
    // so the NaN never enters the computation of a middle.
    std::vector<cv::Point3f> points(coeffs.size(), cv::Point3f(NAN, NAN, NAN));
    for (size_t i = 0; i < coeffs.size(); ++i) {
        if (coeffs[i].empty())
            continue;
        float sum = 0;
        cv::Point3f point(0, 0, 0);
        // The vertex number is tested before its first use. The loops over the gap pairs index the
        // head's vertices with the same numbers and rely on this test.
        for (const auto& [vertex, weight] : coeffs[i]) {
            if (vertex < 0 || static_cast<size_t>(vertex) >= head.vertices.size())
                breach("landmark " + std::to_string(i) + " names vertex " + std::to_string(vertex) +
                       ", which the head does not have");
            sum += weight;
            point += head.vertices[static_cast<size_t>(vertex)] * weight;
        }
        // The tolerance allows for rounding: a sum of 0.9995 passes, one of 0.998 does not.
        if (std::abs(sum - 1.f) > 1e-3f)
            breach("the weights of landmark " + std::to_string(i) + " do not sum to 1");
        points[i] = point;
    }
    // Each lid and inner-lip point lies on its own side of the gap, all its vertices beyond the middle by a margin,
    // so that projecting it again onto another head cannot put it on the opposite lid or lip.
    constexpr float margin = gapMargin;
    // Up is +y. If the upper point lies at 0.010 and the lower at 0.002, the middle is 0.006; with
    // a margin of 0.001, the upper point's vertices must be at 0.007 or higher and the lower
    // point's at 0.005 or lower. The weights play no part in this test, so even a vertex of tiny
    // weight on the wrong side is a breach.
    for (const auto& [upper, lower] : landmarksAcrossGaps) {
        if (coeffs[upper].empty() || coeffs[lower].empty())
            breach("landmarks " + std::to_string(upper) + " and " + std::to_string(lower) + " are needed");
        const float middle = 0.5f * (points[upper].y + points[lower].y);
        for (const auto& [vertex, weight] : coeffs[upper])
            if (head.vertices[static_cast<size_t>(vertex)].y < middle + margin)
                breach("landmark " + std::to_string(upper) + " lies on a face that reaches across the gap to " +
                       std::to_string(lower));
        for (const auto& [vertex, weight] : coeffs[lower])
            if (head.vertices[static_cast<size_t>(vertex)].y > middle - margin)
                breach("landmark " + std::to_string(lower) + " lies on a face that reaches across the gap to " +
                       std::to_string(upper));
    }
}

// Cuts the face patch out of the skin in three steps: a box around the landmarks, the skin faces
// wholly inside it, and the largest edge-connected part of those. The faces keep the head's vertex
// numbers and corner order, which checkTrackingSubmesh compares exactly.
std::vector<std::vector<size_t>> trackingSubmesh(const MappedHead& head, const std::vector<cv::Point3f>& landmarks)
{
    // The box of the valid landmarks, grown to take in the brows' top and the cheeks, and only the front of it.
    cv::Point3f low(INFINITY, INFINITY, INFINITY), high(-INFINITY, -INFINITY, -INFINITY);
    for (const cv::Point3f& p : landmarks)
        if (finite(p)) {
            low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
            high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
        }
    // Without a finite landmark, low.x is still +infinity and high.x -infinity, so the comparison
    // fails. It also fails if all the valid landmarks share one x, which gives a box without
    // width.
    if (!(low.x < high.x))
        throw RuleBreach(trackingSubmeshRule, "the head has no landmarks to place the face by");
    // The box grows by 8 mm to either side and below, by 20 mm above, and by 25 mm to the back.
    // Leftmost landmarks at x = -0.070 thus put the edge at -0.078.
    low -= cv::Point3f(0.008f, 0.008f, 0.025f);
    high += cv::Point3f(0.008f, 0.02f, 0.02f);
    // There is no limit towards +z, so skin that stands out in front of the landmarks is kept.
    const auto inside = [&](const cv::Point3f& p) {
        return p.x >= low.x && p.x <= high.x && p.y >= low.y && p.y <= high.y && p.z >= low.z;
    };
    std::vector<std::vector<size_t>> selected;
    // One corner outside the box drops the whole face. Faces are never clipped, since a clipped
    // face would no longer be one of the head's own.
    for (const auto& face : skinFaces(head))
        if (std::all_of(face.begin(), face.end(), [&](size_t v) { return inside(head.vertices[v]); }))
            selected.push_back(face);
    // One piece: the largest edge-connected part.
    std::vector<std::vector<size_t>> components;
    // The components hold positions in the selected list, not vertex numbers, which is why they
    // are looked up in it again at the end.
    findMeshConnectedByFaceComponents(selected, components);
    size_t largest = 0;
    for (size_t c = 0; c < components.size(); ++c)
        if (components[c].size() > components[largest].size())
            largest = c;
    std::vector<size_t> keep = components.empty() ? std::vector<size_t>{} : components[largest];
    // Sorting restores the order in which the faces stand in the head: a component {7, 2, 5} is
    // written as faces 2, 5, 7. If nothing was selected the result is empty, and
    // checkTrackingSubmesh refuses it.
    std::sort(keep.begin(), keep.end());
    std::vector<std::vector<size_t>> result;
    for (const size_t f : keep)
        result.push_back(selected[f]);
    return result;
}

void checkTrackingSubmesh(const MappedHead& head, const std::vector<std::vector<size_t>>& faces,
                          const DecompositionCoeffs& coeffs)
{
    const auto breach = [](const std::string& detail) { throw RuleBreach(trackingSubmeshRule, detail); };
    if (faces.empty())
        breach("the patch has no faces");
    // Faces are compared as whole corner sequences. {1, 2, 0} does not match {0, 1, 2}, although
    // both describe the same triangle.
    const std::set<std::vector<size_t>> own(head.faces.begin(), head.faces.end());
    std::set<size_t> covered;
    for (const auto& face : faces) {
        if (!own.count(face))
            breach("a face is not one of the template's with the same corners in the same order");
        covered.insert(face.begin(), face.end());
    }
    std::vector<std::vector<size_t>> components;
    findMeshConnectedByFaceComponents(faces, components);
    if (components.size() != 1)
        breach("the patch falls into " + std::to_string(components.size()) + " pieces");
    // Absent landmarks have empty lists and so pass. For the others every named vertex must be a
    // corner of some patch face, whatever its weight.
    for (size_t i = 0; i < coeffs.size(); ++i)
        for (const auto& [vertex, weight] : coeffs[i])
            if (!covered.count(static_cast<size_t>(vertex)))
                breach("landmark " + std::to_string(i) + " lies off the patch");
}

// Builds the motion from sines that each complete a whole number of cycles in the loop. Frame 240
// would therefore equal frame 0, and playback can wrap without a jump. A fractional cycle count
// would break this.
IdleAnimation calmIdleAnimation()
{
    constexpr int frames = 240;
    constexpr float fps = 24.f;
    // 240 frames at 24 per second last 10 seconds, so wave(3, ...) has a period of about 3.3
    // seconds.
    constexpr float loop = frames / fps;
    constexpr float twoPi = 6.2831853f;
    IdleAnimation animation;
    animation.fps = fps;
    // browInnerUp, mouthSmileLeft, mouthSmileRight.
    animation.coefficients = {2, 43, 44};
    for (int f = 0; f < frames; ++f) {
        const float t = static_cast<float>(f) / fps;
        const auto wave = [&](int cycles, float phase) { return std::sin(twoPi * cycles * t / loop + phase); };
        // The amplitudes add up to at most 0.038, 0.062 and 0.020 rad, well under the 0.15 rad
        // that checkIdleAnimation allows.
        animation.angles.push_back({0.030f * wave(1, 0.f) + 0.008f * wave(3, 1.1f),
                                    0.050f * wave(1, 0.7f) + 0.012f * wave(2, 2.3f),
                                    0.015f * wave(1, 2.0f) + 0.005f * wave(3, 0.4f)});
        // The smile stays between 0.01 and 0.09 and is the same on both sides. The weights pushed
        // below must follow the order of the coefficients list.
        const float smile = 0.05f + 0.04f * wave(1, 1.5f);
        animation.weights.push_back({0.06f + 0.05f * wave(2, 0.3f), smile, smile});
    }
    return animation;
}

void checkIdleAnimation(const IdleAnimation& animation)
{
    const auto breach = [](const std::string& detail) { throw RuleBreach(idleAnimationRule, detail); };
    const size_t frames = animation.angles.size();
    if (frames == 0 || animation.weights.size() != frames)
        breach("there are no frames, or not one set of weights per frame");
    // The negated comparison also catches NaN, for which every ordering test is false. The limits
    // on angles and weights below are written the same way.
    if (!(animation.fps > 0.f) || !std::isfinite(animation.fps))
        breach("the frame rate is not positive");
    for (const int c : animation.coefficients)
        if (c < 0 || c >= 66 || c == 8 || c == 9)
            breach("coefficient " + std::to_string(c) + " is not one of the 66 outputs, or is a blink");
    // The size of a step is the largest single change among the three angles and all the weights,
    // radians and weights being compared as plain numbers.
    const auto step = [&](size_t a, size_t b) {
        float largest = 0;
        for (int k = 0; k < 3; ++k)
            largest = std::max(largest, std::abs(animation.angles[b][k] - animation.angles[a][k]));
        for (size_t k = 0; k < animation.coefficients.size(); ++k)
            largest = std::max(largest, std::abs(animation.weights[b][k] - animation.weights[a][k]));
        return largest;
    };
    std::vector<float> steps;
    for (size_t f = 0; f < frames; ++f) {
        if (animation.weights[f].size() != animation.coefficients.size())
            breach("frame " + std::to_string(f) + " does not have one weight per coefficient");
        for (const float a : animation.angles[f])
            if (!(std::abs(a) <= 0.15f))
                breach("frame " + std::to_string(f) + " turns the head by more than 0.15 rad");
        for (const float w : animation.weights[f])
            if (!(w >= 0.f && w <= 1.f))
                breach("frame " + std::to_string(f) + " has a weight outside 0..1");
        // The modulo pairs the last frame with the first: of 240 frames, frame 239 is compared
        // with frame 0. A single frame has no step to measure.
        if (frames > 1)
            steps.push_back(step(f, (f + 1) % frames));
    }
    // No jump anywhere, the step from the last frame back to the first included: none is far above the usual.
    if (steps.size() > 2) {
        // The median is taken on a copy because nth_element reorders its input, while the position
        // in steps must still tell the frame. With a median of 0.002, a step of 0.009 is a jump.
        // The small constant keeps rounding noise from counting as one when the motion is nearly
        // still.
        std::vector<float> sorted = steps;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const float usual = sorted[sorted.size() / 2];
        for (size_t f = 0; f < steps.size(); ++f)
            if (steps[f] > 4.f * usual + 1e-6f)
                breach(f + 1 == frames ? std::string("the loop jumps from the last frame to the first")
                                       : "the motion jumps after frame " + std::to_string(f));
    }
}

// The layout is the frame count, the rate, the number of coefficients and their indices, then
// three angles and the weights for each frame. calmIdleAnimation gives 12 + 12 + 240 * 24 = 5784
// bytes.
std::string idleAnimationBytes(const IdleAnimation& animation)
{
    std::string bytes;
    put<std::int32_t>(bytes, static_cast<std::int32_t>(animation.angles.size()));
    put<float>(bytes, animation.fps);
    put<std::int32_t>(bytes, static_cast<std::int32_t>(animation.coefficients.size()));
    for (const int c : animation.coefficients)
        put<std::int32_t>(bytes, c);
    for (size_t f = 0; f < animation.angles.size(); ++f) {
        for (const float a : animation.angles[f])
            put<float>(bytes, a);
        for (const float w : animation.weights[f])
            put<float>(bytes, w);
    }
    return bytes;
}

std::string headResourceList()
{
    Json::Value sets(Json::arrayValue);
    sets.append("mobile_51");
    sets.append("visemes_15");
    Json::Value paths(Json::arrayValue);
    // Each set name gets its folder in front, so "mobile_51" becomes "base/mobile_51". The default
    // entry holds these paths, while the groups hold the bare names.
    for (const Json::Value& set : sets)
        paths.append("base/" + set.asString());
    Json::Value root(Json::objectValue);
    root["pipeline_type"] = "head";
    root["blendshapes"]["base"] = sets;
    // The mobile subtype: its default sets as the pipeline names them, and the same as a group.
    root["base"]["mobile"]["blendshapes"]["default"] = paths;
    root["base"]["mobile"]["blendshapes"]["base"] = sets;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    return Json::writeString(writer, root) + "\n";
}

void writeMotionCaptureFolder(const std::string& folder, const MappedHead& head,
                              const std::vector<cv::Point3f>& landmarks)
{
    const DecompositionCoeffs coeffs = landmarkCoeffs(head, landmarks);
    checkLandmarkCoeffs(head, coeffs);
    const std::vector<std::vector<size_t>> submesh = trackingSubmesh(head, landmarks);
    checkTrackingSubmesh(head, submesh, coeffs);
    const IdleAnimation idle = calmIdleAnimation();
    checkIdleAnimation(idle);

    std::filesystem::create_directories(folder);
    saveDecompositionCoeffs(folder + "/facial_landmarks.bin", coeffs);
    // The head's full vertex list goes along with the patch, because the patch faces still use the
    // head's vertex numbers.
    quillet::saveModelToBinPLY(folder + "/motion_capture_submesh.ply", &head.vertices, nullptr, &submesh, nullptr, "",
                               nullptr, nullptr, nullptr, vendrill::PhysicalUnits::meters, false);
    std::ofstream names(folder + "/list.txt", std::ios::binary);
    for (const char* name : mobileShapeNames)
        names << name << '\n';
    std::ofstream idleFile(folder + "/idle.bin", std::ios::binary);
    idleFile << idleAnimationBytes(idle);
    // Closing flushes what is still buffered, and a failed flush shows only then in the stream
    // state. The test therefore has to come after both close calls.
    names.close();
    idleFile.close();
    if (!names || !idleFile)
        throw std::runtime_error("cannot write into " + folder);
}

} // namespace vendrill::resources
