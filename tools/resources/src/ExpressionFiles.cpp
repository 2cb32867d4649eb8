/*
 * Checks a set of blendshapes against a head, writes the set to a folder and draws preview
 * pictures of it. Shapes are per-vertex offsets from the neutral head, and a failed check is
 * thrown as a RuleBreach. Part of the checking is plain arithmetic on the offsets; blinks are
 * judged by rendering the head from the front and counting the eyeball pixels that still show.
 * checkShapeSet runs its checks from sizes to content, since the later ones index arrays whose
 * lengths the earlier ones have proved. The pictures use the same view and face-id rendering as
 * the blink check.
 */
#include "resources/ExpressionFiles.h"

#include "core/Mesh.h"
#include "deformation_transfer/BlendshapesTransfer.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Topology.h"
#include "resource_system/Resource.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace vendrill::resources {

// Keeps the rule apart from the message, so a handler can tell which rule failed without parsing
// the text.
RuleBreach::RuleBreach(const std::string& rule, const std::string& detail)
    : std::runtime_error(rule + ": " + detail), rule_(rule)
{}

namespace {

float length(const cv::Point3f& p)
{
    return std::sqrt(p.dot(p));
}

[[noreturn]] void breach(const std::string& detail)
{
    throw RuleBreach(blendshapeSetRule, detail);
}

/// The neutral head moved by the offsets; vertices that a shape leaves alone keep their neutral bits.
std::vector<cv::Point3f> deformed(const std::vector<cv::Point3f>& neutral, const std::vector<cv::Point3f>& offsets)
{
    // Needs one offset per vertex. An offset shorter than smallestOffset is dropped, not added,
    // because even a tiny sum could change the last bits of a coordinate.
    std::vector<cv::Point3f> result = neutral;
    for (size_t v = 0; v < result.size(); ++v)
        if (length(offsets[v]) >= smallestOffset)
            result[v] += offsets[v];
    return result;
}

// Gets the file's bytes by saving to scratchPath, reading that back and deleting it, so the path
// must be writable and not used by anyone else meanwhile.
std::string plyBytes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                     const std::string& scratchPath)
{
    quillet::saveModelToBinPLY(scratchPath, &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                               vendrill::PhysicalUnits::meters, false);
    std::ifstream file(scratchPath, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    std::filesystem::remove(scratchPath);
    return bytes.str();
}

// The mean of the listed vertices. The list must not be empty: dividing by a count of zero would
// turn the centre into NaN, and with it every view built on it.
cv::Point3f centreOf(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& indices)
{
    cv::Point3f c(0, 0, 0);
    for (const size_t v : indices)
        c += vertices[v];
    return c * (1.f / static_cast<float>(indices.size()));
}

struct View {
    PinholeCamera camera;
    PoseRT pose;
};

/// A camera 1 m in front of the face, looking at it, the face turned by `yawDegrees`. Zooming in moves the view
/// down towards the mouth.
View faceView(const MappedHead& head, const Eyeballs& eyeballs, float yawDegrees, int size, float zoom = 1.f)
{
    // The midpoint between the eyes gives only height and depth; the target's x is fixed at 0, so
    // the head is expected to be centred on that plane.
    const cv::Point3f eyes = (centreOf(head.vertices, eyeballs.left) + centreOf(head.vertices, eyeballs.right)) * 0.5f;
    // A negative zoom looks at the eyes instead.
    const cv::Point3f target(0.f, zoom < 0 ? eyes.y : eyes.y - 0.035f - 0.04f * (1.f - 1.f / zoom), eyes.z);
    constexpr double distance = 1.0;
    // The picture covers 16 cm of height at zoom 1 and 8 cm at zoom 2 or -2. At zoom 2 the target
    // sits 0.035 + 0.04 * 0.5 = 0.055 m below the eyes instead of 0.035 m. Zoom must not be 0, as
    // it is a divisor.
    const double shownHeight = 0.16 / std::abs(zoom);
    View view;
    // Focal length in pixels that makes shownHeight fill the picture at the target's distance: 400
    // pixels at zoom 1 give 400 / 0.16 = 2500.
    const double f = size / shownHeight * distance;
    view.camera = PinholeCamera(cv::Mat(cv::Matx33d(f, 0, size / 2.0, 0, f, size / 2.0, 0, 0, 1)), cv::Mat(), PoseRT(),
                                cv::Size(size, size));
    // Camera axes: x right, y down, z into the picture; the head is turned first, then seen from the front.
    const double yaw = yawDegrees * CV_PI / 180.0;
    // A positive yaw turns the face towards +x, which is the right of the picture, and so brings
    // the -x side of the head nearer to the camera.
    const cv::Matx33d turn(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
    const cv::Matx33d toCamera(1, 0, 0, 0, -1, 0, 0, 0, -1);
    const cv::Matx33d R = toCamera * turn;
    // Chosen so that the target lands at (0, 0, distance) whatever the yaw: the head turns about
    // the target, which stays in the middle of the picture.
    const cv::Vec3d t = -(R * cv::Vec3d(target.x, target.y, target.z)) + cv::Vec3d(0, 0, distance);
    view.pose = PoseRT(cv::Mat(R), cv::Mat(t));
    return view;
}

/// Face ids of the head seen through the view, -1 where nothing is hit; image size of the view.
cv::Mat renderFaceIds(const MappedHead& head, const std::vector<cv::Point3f>& vertices, const View& view)
{
    vendrill::Mesh mesh;
    mesh.vertices = vertices;
    mesh.faces = head.faces;
    cv::Rect rect;
    cv::Mat ids;
    renderMesh(mesh, view.camera, view.pose, rect, nullptr, &ids, nullptr, nullptr);
    // renderMesh reports ids for the rectangle rect only, so they are pasted into a full-size
    // image. An empty rect leaves -1 everywhere.
    cv::Mat full(view.camera.imageSize, CV_32SC1, cv::Scalar(-1));
    if (!rect.empty())
        ids.copyTo(full(rect));
    return full;
}

// Lets pictures be drawn of a head whose eyeballs cannot be found: a runtime_error becomes two
// empty lists, while other exceptions pass through.
Eyeballs eyeballsOrNone(const MappedHead& head)
{
    try {
        return findEyeballs(head);
    } catch (const std::runtime_error&) {
        return {};
    }
}

/// Pixels of the given faces that show.
int countFaces(const cv::Mat& ids, const std::vector<bool>& wanted)
{
    int count = 0;
    for (int y = 0; y < ids.rows; ++y)
        for (int x = 0; x < ids.cols; ++x) {
            const int id = ids.at<int>(y, x);
            if (id >= 0 && wanted[static_cast<size_t>(id)])
                ++count;
        }
    return count;
}

// Marks a face by its first corner alone. That is enough when the vertices form whole connected
// pieces, since a face then has its corners either all inside or all outside.
std::vector<bool> facesOf(const MappedHead& head, const std::vector<size_t>& vertices)
{
    std::vector<bool> member(head.vertices.size(), false);
    for (const size_t v : vertices)
        member[v] = true;
    std::vector<bool> faces(head.faces.size(), false);
    for (size_t f = 0; f < head.faces.size(); ++f)
        faces[f] = member[head.faces[f][0]];
    return faces;
}

/// A smooth warp that changes the head's proportions, to stand for another person's head.
std::vector<cv::Point3f> otherHead(const std::vector<cv::Point3f>& vertices)
{
    std::vector<cv::Point3f> result(vertices.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        const cv::Point3f& p = vertices[v];
        // The squared terms bend the head as well as scale it, so the result is no mere resize.
        // For example (0.05, 0.1, 0.02) becomes (0.0535, 0.099, 0.0246).
        result[v] = {1.07f * p.x, 0.96f * p.y + 1.2f * p.x * p.x, 1.03f * p.z + 0.4f * p.y * p.y};
    }
    return result;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Blink shapes go through the library's transfer, which re-fairs the moved vertices; the lid must still shut.
void checkBlinksAfterTransfer(const MappedHead& head, const Eyeballs& eyeballs, const ShapeSet& set)
{
    BlendshapesResourceCache cache;
    const std::string folder = "set";
    std::string list;
    // The process id keeps programs running at the same time from sharing the scratch file. The
    // loop can reuse the one path because plyBytes deletes the file after each shape.
    const std::string scratch =
        (std::filesystem::temp_directory_path() / ("blink-" + std::to_string(::getpid()) + ".ply")).string();
    for (size_t s = 0; s < set.names.size(); ++s) {
        if (set.names[s] != "eyeBlinkLeft" && set.names[s] != "eyeBlinkRight")
            continue;
        list += set.names[s] + "\n";
        // The keys follow the layout that writeShapeSet uses on disk, with folder as a mere
        // prefix, so the set is handed over in memory.
        cache[folder + "/blendshapes/" + set.names[s]] = std::make_unique<ResourceInMemory>(std::string(), false);
        cache[folder + "/blendshapes/" + set.names[s] + ".ply"] = std::make_unique<ResourceInMemory>(
            plyBytes(deformed(head.vertices, set.offsets[s]), head.faces, scratch), true);
    }
    // A set without blink shapes has nothing to carry over.
    if (list.empty())
        return;
    cache[folder + "/list.txt"] = std::make_unique<ResourceInMemory>(list, true);
    cache[folder + "/data.yml"] = std::make_unique<ResourceInMemory>(std::string(), false);

    // Only the positions change. Faces and vertex numbering stay those of head, which is why the
    // eyeball indices found on head are valid for the other head too.
    MappedHead other = head;
    other.vertices = otherHead(head.vertices);
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> offsets;
    createBlendshapes(other.vertices, other.faces, head.vertices, folder, names, offsets, cache);
    // The baseline is taken on the warped head, as its eyes may show a different number of pixels
    // from those of the original.
    const std::pair<int, int> open = visibleEyeballPixels(other, eyeballs, other.vertices);
    for (size_t s = 0; s < names.size(); ++s) {
        std::vector<cv::Point3f> shut = other.vertices;
        for (size_t v = 0; v < shut.size(); ++v)
            shut[v] += offsets[s][v];
        const std::pair<int, int> seen = visibleEyeballPixels(other, eyeballs, shut);
        const bool left = names[s] == "eyeBlinkLeft";
        const int before = left ? open.first : open.second, after = left ? seen.first : seen.second;
        if (after > before / 50)
            breach(names[s] + " leaves " + std::to_string(after) + " of " + std::to_string(before) +
                   " eyeball pixels showing once carried over onto another head");
    }
}

} // namespace

// Returns the left count first, then the right. The camera is placed from the neutral positions in
// head, not from the vertices being drawn, so counts for different shapes share one view and can
// be compared. With 400 pixels over 16 cm, a pixel is about 0.4 mm wide at the target's distance.
std::pair<int, int> visibleEyeballPixels(const MappedHead& head, const Eyeballs& eyeballs,
                                         const std::vector<cv::Point3f>& vertices)
{
    const View view = faceView(head, eyeballs, 0.f, 400);
    const cv::Mat ids = renderFaceIds(head, vertices, view);
    return {countFaces(ids, facesOf(head, eyeballs.left)), countFaces(ids, facesOf(head, eyeballs.right))};
}

namespace {

/// One shape: an offset for every vertex, finite; silence moves nothing and every other shape at least a millimetre;
/// a sided shape moves mostly its own side, and a sideways one towards the side of its name.
void checkShapeMotion(const MappedHead& head, const std::string& name, const std::vector<cv::Point3f>& offsets)
{
    const size_t n = head.vertices.size();
    // Comes first because the loop below reads an offset for every vertex.
    if (offsets.size() != n)
        breach(name + " does not have one offset per vertex of the head");
    float largest = 0.f, left = 0, right = 0;
    for (size_t v = 0; v < n; ++v) {
        const float d = length(offsets[v]);
        // Tested on the length, so one bad coordinate is enough. Later comparisons rely on this,
        // as those with NaN are false and would let a shape through.
        if (!std::isfinite(d))
            breach(name + " moves vertex " + std::to_string(v) + " to no number");
        largest = std::max(largest, d);
        (head.vertices[v].x > 0 ? left : right) += d;
    }
    const bool silent = name == "sil";
    // One comparison covers both rules: "sil" must stay below 1 mm everywhere, and any other shape
    // must reach 1 mm somewhere.
    if (silent != (largest < 0.001f))
        breach(name + (silent ? " is not empty" : " moves nothing by as much as 1 mm"));
    // The whole jaw or mouth moved sideways is not sided.
    const bool sideways = name == "jawLeft" || name == "jawRight" || name == "mouthLeft" || name == "mouthRight";
    // Three to one leaves room for some movement across the middle: sums of 30 on the left and 10
    // on the right pass, 29 and 10 do not.
    if (!sideways && endsWith(name, "Left") && left < 3.f * right)
        breach(name + " does not move mostly the avatar's left (+x) side");
    if (!sideways && endsWith(name, "Right") && right < 3.f * left)
        breach(name + " does not move mostly the avatar's right (-x) side");
    if (sideways) {
        // The sum of the x offsets shows the overall direction; +x is the avatar's left.
        float dx = 0;
        for (const auto& d : offsets)
            dx += d.x;
        if ((dx > 0) != endsWith(name, "Left"))
            breach(name + " moves towards the wrong side");
    }
}

/// No two shapes alike: each pair differs by at least a millimetre somewhere.
void checkDistinctShapes(const ShapeSet& set, size_t verticesCount)
{
    // Compares each pair once. The inner loop stops at the first vertex that differs by 1 mm, so
    // only shapes that are alike cost a full scan. It relies on checkShapeMotion having confirmed
    // the length of every offset array.
    for (size_t a = 0; a < set.offsets.size(); ++a)
        for (size_t b = a + 1; b < set.offsets.size(); ++b) {
            float difference = 0;
            for (size_t v = 0; v < verticesCount && difference < 0.001f; ++v)
                difference = std::max(difference, length(set.offsets[a][v] - set.offsets[b][v]));
            if (difference < 0.001f)
                breach(set.names[a] + " and " + set.names[b] + " are alike");
        }
}

/// Each eye-look shape turns its own eye the way its name says: the front of the eyeball (the pupil) moves up, down,
/// in towards the nose or out, by a few millimetres.
void checkEyeLooks(const MappedHead& head, const Eyeballs& eyeballs, const ShapeSet& set)
{
    for (size_t s = 0; s < set.names.size(); ++s) {
        const std::string& name = set.names[s];
        if (name.compare(0, 7, "eyeLook") != 0)
            continue;
        const bool left = endsWith(name, "Left");
        const std::vector<size_t>& eyeball = left ? eyeballs.left : eyeballs.right;
        // The pupil is taken as the eyeball vertex furthest forward (largest z) on the neutral
        // head. The eyeball list must not be empty.
        size_t pupil = eyeball.front();
        for (const size_t v : eyeball)
            if (head.vertices[v].z > head.vertices[pupil].z)
                pupil = v;
        const cv::Point3f d = set.offsets[s][pupil];
        // Away from the nose is +x for the left eye and -x for the right, so the sign is flipped
        // to let one test serve both.
        const float outwards = left ? d.x : -d.x;
        // `right` means correct here, not the side. The pupil has to move more than 2 mm, and a
        // name without Up, Down or Out is tested as inwards: a left pupil moved by x = -0.003 has
        // outwards = -0.003 and passes.
        const bool right = name.find("Up") != std::string::npos     ? d.y > 0.002f
                           : name.find("Down") != std::string::npos ? d.y < -0.002f
                           : name.find("Out") != std::string::npos  ? outwards > 0.002f
                                                                    : outwards < -0.002f;
        if (!right)
            breach(name + " does not turn the " + (left ? "left" : "right") + " eye the way its name says");
    }
}

/// Blinks shut the lid: no eyeball shows from the front on that side, while the other eye stays open.
void checkBlinks(const MappedHead& head, const Eyeballs& eyeballs, const ShapeSet& set)
{
    // Pixel counts with the eyes open, rendered once and used as the reference for both blinks.
    const std::pair<int, int> open = visibleEyeballPixels(head, eyeballs, head.vertices);
    for (size_t s = 0; s < set.names.size(); ++s) {
        if (set.names[s] != "eyeBlinkLeft" && set.names[s] != "eyeBlinkRight")
            continue;
        const std::pair<int, int> seen = visibleEyeballPixels(head, eyeballs, deformed(head.vertices, set.offsets[s]));
        const bool left = set.names[s] == "eyeBlinkLeft";
        const int before = left ? open.first : open.second, after = left ? seen.first : seen.second;
        const int otherBefore = left ? open.second : open.first, otherAfter = left ? seen.second : seen.first;
        // Up to a fiftieth of the open count may remain, rounded down: 1000 pixels open allow 20
        // shut. An eye that shows nothing when open fails too, since its blink could not be
        // judged.
        if (before == 0 || after > before / 50)
            breach(set.names[s] + " leaves " + std::to_string(after) + " of " + std::to_string(before) +
                   " eyeball pixels showing");
        // The other eye must keep nine tenths of its pixels, so 1000 open need at least 900 left.
        if (otherAfter < otherBefore * 9 / 10)
            breach(set.names[s] + " closes the other eye too");
    }
}

} // namespace

void checkShapeSet(const MappedHead& head, const Eyeballs& eyeballs, const ShapeSet& set,
                   const std::vector<std::string>& expectedNames)
{
    // Equality with the expected list also fixes the number of names, which makes the indices 22
    // and 26 below valid for a set of 51.
    if (set.names != expectedNames)
        breach("the names are not the expected " + std::to_string(expectedNames.size()) + " in their order");
    if (expectedNames.size() == 51 && (set.names[22] != "jawForward" || set.names[26] != "mouthClose"))
        breach("a set of 51 needs jawForward at 22 and mouthClose at 26");
    if (set.offsets.size() != set.names.size())
        breach("there is not one shape per name");
    // Has to run before the checks below: they index offsets by vertex without testing the length
    // again.
    for (size_t s = 0; s < set.offsets.size(); ++s)
        checkShapeMotion(head, set.names[s], set.offsets[s]);
    checkDistinctShapes(set, head.vertices.size());
    checkEyeLooks(head, eyeballs, set);
    checkBlinks(head, eyeballs, set);
    checkBlinksAfterTransfer(head, eyeballs, set);
}

// Writes list.txt, the neutral head and one mesh per shape. It tests only the array sizes, not the
// rules of checkShapeSet, which a caller has to run separately.
void writeShapeSet(const std::string& folder, const MappedHead& head, const ShapeSet& set)
{
    if (set.names.size() != set.offsets.size())
        breach("there is not one shape per name");
    std::filesystem::create_directories(std::filesystem::path(folder) / "blendshapes");
    // Binary mode keeps the line ends as a single '\n' on every platform.
    std::ofstream list(folder + "/list.txt", std::ios::binary);
    for (const std::string& name : set.names)
        list << name << '\n';
    // Closed before the test so that an error in flushing the last bytes is seen as well.
    list.close();
    if (!list)
        throw std::runtime_error("cannot write " + folder + "/list.txt");
    quillet::saveModelToBinPLY(folder + "/vertices.ply", &head.vertices, nullptr, &head.faces, nullptr, "", nullptr,
                               nullptr, nullptr, vendrill::PhysicalUnits::meters, false);
    for (size_t s = 0; s < set.names.size(); ++s) {
        // Guards deformed, which reads one offset per vertex. The list, the neutral head and any
        // earlier shapes are already on disk when this throws.
        if (set.offsets[s].size() != head.vertices.size())
            breach(set.names[s] + " does not have one offset per vertex of the head");
        // The files hold moved positions, not offsets. A vertex the shape leaves alone has the
        // same coordinates here as in the neutral mesh.
        const std::vector<cv::Point3f> shape = deformed(head.vertices, set.offsets[s]);
        quillet::saveModelToBinPLY(folder + "/blendshapes/" + set.names[s] + ".ply", &shape, nullptr, &head.faces,
                                   nullptr, "", nullptr, nullptr, nullptr, vendrill::PhysicalUnits::meters, false);
    }
}

cv::Mat renderHead(const MappedHead& head, const std::vector<cv::Point3f>& vertices, float yawDegrees, int size,
                   float zoom)
{
    const Eyeballs eyeballs = eyeballsOrNone(head);
    // Without eyeballs the view is aimed by vertex 0, as centreOf needs a non-empty list. The
    // local eyeballs stays empty, so the colouring below skips them.
    const View view = faceView(head, eyeballs.left.empty() ? Eyeballs{{0}, {0}} : eyeballs, yawDegrees, size, zoom);
    const cv::Mat ids = renderFaceIds(head, vertices, view);

    // Colours: skin for the main piece, red for the tongue, ivory for the other pieces (teeth), white eyeballs with
    // a dark iris where the neutral eyeball faces forward.
    std::vector<std::vector<std::vector<size_t>>> components;
    std::vector<size_t> componentOfFace;
    findMeshConnectedComponents(head.vertices.size(), head.faces, components, &componentOfFace);
    // The piece with the most entries is taken as the main one; on a tie the first wins.
    size_t main = 0;
    for (size_t c = 0; c < components.size(); ++c)
        if (components[c].size() > components[main].size())
            main = c;
    // The largest of the other pieces that is not an eyeball is the tongue.
    size_t tongue = main;
    // While tongue still equals main no candidate has been taken, so the first one is accepted
    // whatever its size; after that only a larger piece replaces it.
    for (size_t c = 0; c < components.size(); ++c)
        if (c != main && components[c].size() != 840 &&
            (tongue == main || components[c].size() > components[tongue].size()))
            tongue = c;
    std::vector<cv::Vec3f> colour(head.faces.size(), cv::Vec3f(0.62f, 0.72f, 0.9f)); // BGR skin
    for (size_t f = 0; f < head.faces.size(); ++f)
        if (componentOfFace[f] == tongue)
            colour[f] = {0.45f, 0.45f, 0.85f};
        else if (componentOfFace[f] != main)
            colour[f] = {0.8f, 0.9f, 0.93f};
    // Runs after the colouring by piece, because it overwrites the ivory that eyeball faces got
    // there.
    for (const auto* eyeball : {&eyeballs.left, &eyeballs.right}) {
        if (eyeball->empty())
            continue;
        const cv::Point3f centre = centreOf(head.vertices, *eyeball);
        const std::vector<bool> faces = facesOf(head, *eyeball);
        for (size_t f = 0; f < head.faces.size(); ++f) {
            if (!faces[f])
                continue;
            const cv::Point3f d = head.vertices[head.faces[f][0]] - centre;
            // d.z / length(d) is the cosine of the angle to straight ahead, so 0.93 gives an iris
            // reaching about 21.6 degrees from the centre. As the test uses neutral positions, the
            // same faces stay dark when a shape turns the eye, and the picture shows where it
            // looks.
            colour[f] = d.z / length(d) > 0.93f ? cv::Vec3f(0.25f, 0.3f, 0.35f) : cv::Vec3f(0.95f, 0.95f, 0.95f);
        }
    }

    // Light from the viewer: the face normal in the view's frame.
    const cv::Matx33d rotation(view.pose.getRotationMatrix());
    cv::Mat image(view.camera.imageSize, CV_8UC3, cv::Scalar(40, 40, 40));
    for (int y = 0; y < ids.rows; ++y)
        for (int x = 0; x < ids.cols; ++x) {
            const int id = ids.at<int>(y, x);
            if (id < 0)
                continue;
            const auto& face = head.faces[static_cast<size_t>(id)];
            // Uses the vertices being drawn, so the shading follows the deformed surface.
            const cv::Point3f n = (vertices[face[1]] - vertices[face[0]]).cross(vertices[face[2]] - vertices[face[0]]);
            const cv::Vec3d normal = rotation * cv::Vec3d(n.x, n.y, n.z);
            // The absolute value makes the shade independent of the order of a face's corners, and
            // the lower bound on the norm avoids dividing by zero for a face without area. Shade
            // runs from 0.2 edge-on to 1 face-on; a face tilted by 60 degrees gets 0.2 + 0.8 * 0.5
            // = 0.6.
            const double shade = 0.2 + 0.8 * std::abs(normal[2]) / std::max(cv::norm(normal), 1e-12);
            const cv::Vec3f c = colour[static_cast<size_t>(id)] * static_cast<float>(255.0 * shade);
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                                                  cv::saturate_cast<uchar>(c[2]));
        }
    return image;
}

cv::Mat contactSheet(const MappedHead& head, const std::vector<ShapeSet>& sets, int tileSize, int pairsPerRow,
                     float zoom)
{
    // Holds pointers to the offsets, not copies, so `none` and the sets must outlive this list and
    // stay unchanged.
    std::vector<std::pair<std::string, const std::vector<cv::Point3f>*>> shapes;
    const std::vector<cv::Point3f> none(head.vertices.size(), cv::Point3f(0, 0, 0));
    shapes.emplace_back("neutral", &none);
    for (const ShapeSet& set : sets)
        for (size_t s = 0; s < set.names.size(); ++s)
            shapes.emplace_back(set.names[s], &set.offsets[s]);

    constexpr int labelHeight = 22;
    // Rounds up so that a part-filled last row gets its space: 54 shapes at 4 pairs per row give
    // 57 / 4 = 14 rows. pairsPerRow must be positive.
    const int rows = static_cast<int>((shapes.size() + pairsPerRow - 1) / pairsPerRow);
    cv::Mat sheet(rows * (tileSize + labelHeight), pairsPerRow * 2 * tileSize, CV_8UC3, cv::Scalar(20, 20, 20));
    for (size_t i = 0; i < shapes.size(); ++i) {
        const int row = static_cast<int>(i) / pairsPerRow, column = static_cast<int>(i) % pairsPerRow;
        const std::vector<cv::Point3f> vertices = deformed(head.vertices, *shapes[i].second);
        // Each shape takes two tiles side by side with a label strip under them. With tiles of 200
        // and 4 pairs per row, shape 5 is in row 1, column 1: its front view starts at (400, 222)
        // and its turned view at (600, 222).
        const cv::Rect front(column * 2 * tileSize, row * (tileSize + labelHeight), tileSize, tileSize);
        const cv::Rect side(front.x + tileSize, front.y, tileSize, tileSize);
        // renderHead returns a tile of the sheet's own pixel type and the rectangle's size, so
        // copyTo writes into the sheet itself.
        renderHead(head, vertices, 0.f, tileSize, zoom).copyTo(sheet(front));
        renderHead(head, vertices, 35.f, tileSize, zoom).copyTo(sheet(side));
        cv::putText(sheet, shapes[i].first, {front.x + 6, front.y + tileSize + 16}, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(230, 230, 230), 1, cv::LINE_AA);
    }
    return sheet;
}

} // namespace vendrill::resources
