// Cut and mutated copies of files of every format must give a result or an exception, never a crash or an
// out-of-bounds read (run under the address sanitizer).

#include "io/BlendshapeFiles.h"
#include "io/Gltf.h"
#include "io/GltfReader.h"
#include "io/ObjFiles.h"
#include "io/PlyFiles.h"
#include "io/SmdFiles.h"
#include "io/StlFiles.h"
#include "io/Strands.h"
#include "io/TextData.h"
#include "io/VrmlFiles.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

using namespace quillet;
using test_support::TemporaryDirectory;

namespace {

// A small mesh that the model formats share: four vertices and two triangles along the diagonal
// from 0 to 2. Arrays that run per vertex therefore need four entries, and those per face need
// two.
struct Model {
    std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}};
    // One normal per vertex. The STL writer takes one per face, so its entry below passes none and
    // lets the writer compute them.
    std::vector<cv::Point3f> normals = std::vector<cv::Point3f>(4, {0, 0, 1});
    Faces faces = {{0, 1, 2}, {0, 2, 3}};
    // One list per face with a point for each corner, so corners 0 and 2 appear twice.
    UvMapping uv = {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
};

// One file format under test. write makes an intact file at the given path, and read loads it with
// as many outputs requested as the entry lists, so that more of the parser runs. An exception from
// read is what the test counts as a refusal.
struct Format {
    const char* name;
    std::function<void(const std::string&)> write;
    std::function<void(const std::string&)> read;
};

std::vector<Format> formats()
{
    // Static, because the lambdas are called after this function has returned; it also lets them
    // use m without capturing it.
    static const Model m;
    return {
        {"binary.ply",
         [](const std::string& path) {
             // Colors and weights run per vertex, hence four of each.
             const VertexColors colors(4, {1, 2, 3, 4});
             const std::vector<float> weights(4, 0.5f);
             saveModelToBinPLY(path, &m.vertices, &m.normals, &m.faces, &m.uv, "t.png", nullptr, nullptr, nullptr,
                               PhysicalUnits(1), false, &colors, &weights);
         },
         [](const std::string& path) {
             std::vector<cv::Point3f> v, n;
             Faces f;
             UvMapping uv;
             VertexColors c;
             std::vector<float> w;
             std::vector<int> t;
             std::string texturePath;
             loadModelFromBinPLY(path, &v, &n, &f, &uv, nullptr, &texturePath, nullptr, &c, &w, nullptr, &t);
             // The same file goes through the second binary PLY loader too, so each damaged copy
             // tests both unless the first one throws.
             std::vector<float> fv, fn, fuv;
             loadModelFromBinPLYinFloat(path, false, &fv, &fn, &f, &fuv, nullptr, nullptr);
         }},
        {"text.ply",
         [](const std::string& path) {
             saveModelToTextPLY(path, &m.vertices, &m.normals, &m.faces, &m.uv, "", nullptr, nullptr, nullptr,
                                PhysicalUnits(1), false);
         },
         [](const std::string& path) {
             std::vector<cv::Point3f> v, n;
             Faces f;
             UvMapping uv;
             std::vector<float> w;
             loadModelFromTextPLY(path, &v, &n, &f, &uv, nullptr, nullptr, nullptr, &w);
         }},
        {"model.obj",
         [](const std::string& path) {
             saveModelToOBJ(path, &m.vertices, &m.normals, &m.faces, &m.uv, "", nullptr, nullptr, PhysicalUnits(1),
                            false);
         },
         [](const std::string& path) {
             std::vector<cv::Point3f> v, n;
             Faces f;
             UvMapping uv;
             loadModelFromOBJ(path, &v, &n, &f, &uv, nullptr, nullptr, nullptr);
         }},
        {"model.wrl",
         [](const std::string& path) {
             saveModelToVRML(path, &m.vertices, &m.faces, &m.uv, "", nullptr, nullptr, PhysicalUnits(1), false);
         },
         [](const std::string& path) {
             std::vector<cv::Point3f> v;
             Faces f;
             UvMapping uv;
             loadModelFromVRML(path, &v, &f, &uv, nullptr, nullptr, nullptr);
         }},
        {"model.stl", [](const std::string& path) { saveModelToBinSTL(path, &m.vertices, nullptr, &m.faces); },
         [](const std::string& path) {
             std::vector<cv::Point3f> v, n;
             Faces f;
             loadModelFromBinSTL(path, &v, &n, &f);
         }},
        {"model.smd",
         [](const std::string& path) {
             vendrill::BonesData bones;
             bones.bones[0].name = "root";
             bones.bones[1].name = "head";
             bones.bones[1].parent = 0;
             // One list of links per vertex, with one link, two links and none among them, so the
             // varying length is written and read as well.
             bones.links = {{{0, 1}}, {{1, 0.5f}, {0, 0.5f}}, {{1, 1}}, {}};
             const vendrill::MaterialData material{{"skin.png", "eyes.png"}, {0, 1}};
             saveModelToSMD(path, &m.vertices, &m.normals, &m.faces, &m.uv, &material, &bones, nullptr, false);
         },
         [](const std::string& path) {
             std::vector<cv::Point3f> v, n;
             Faces f;
             UvMapping uv;
             vendrill::MaterialData material;
             vendrill::BonesData bones;
             std::string skeleton;
             // This loader can report damage by returning false. Throwing here turns that into a
             // refusal the test can count.
             if (!loadModelFromSMD(path, &v, &n, &f, &uv, &material, &bones, &skeleton))
                 throw std::runtime_error("refused");
         }},
        {"strands.bin",
         [](const std::string& path) {
             // Strands of different lengths, so a damaged count moves the place where the next
             // strand is read.
             const Strands strands = {m.vertices, {m.vertices[0]}};
             saveStrands(path, &strands);
         },
         [](const std::string& path) {
             Strands strands;
             loadStrands(path, &strands);
         }},
        {"model.gltf",
         [](const std::string& path) {
             vendrill::GltfWriter writer;
             const std::int32_t mesh = writer.AddModel(&m.vertices, &m.faces, &m.uv);
             writer.AddBlendshapes(mesh, std::vector<std::vector<cv::Point3f>>{m.normals});
             // Node 0 carries the mesh and the skin and has node 1, the only joint, as its child.
             std::vector<vendrill::Node> nodes(2);
             nodes[0].mesh = 0;
             nodes[0].skin = 0;
             nodes[0].children = {1};
             nodes[1].isJoint = true;
             vendrill::BonesData bones;
             bones.joints = {1};
             // Four links for each of the four vertices, all to joint 0, with weights that add up
             // to 1.
             bones.links.assign(4, std::vector<vendrill::BoneLink>(4, {0, 0.25f}));
             writer.AddSkeleton(mesh, nodes, bones);
             vendrill::Animation animation;
             // Two key times, so each animated track below holds two entries: {0} and {1} for the
             // blendshape, and eight floats, two quaternions of unit length, for the joint.
             animation.timeframes = {{0, 1}};
             animation.nodesAnimation.resize(2);
             animation.nodesAnimation[0].blendshapesCoeffs = {{0}, {1}};
             animation.nodesAnimation[1].quaternions = {0, 0, 0.6f, 0.8f, 0, 0, 0, 1};
             writer.AddAnimations(mesh, {animation});
             writer.WriteToFile(path, path + ".bin", path + ".animation.bin");
         },
         [](const std::string& path) {
             vendrill::GltfReader reader(path);
             std::vector<float> v, uv;
             Faces f;
             std::vector<std::vector<float>> shapes;
             vendrill::BonesData bones;
             std::vector<vendrill::BoneAnimation> boneAnimations;
             std::vector<vendrill::Node> nodes;
             std::vector<vendrill::Animation> animations;
             reader.GetMesh(&v, &f, &uv, nullptr, &shapes, &bones, &boneAnimations, &nodes, &animations);
         }},
        {"matrix.txt", [](const std::string& path) { saveFloatMatToCSV(path, cv::Mat(3, 4, CV_32F, 0.5f)); },
         [](const std::string& path) { loadFloatMatFromCSV(path, 3, 4); }},
    };
}

// Returns two kinds of damage: the file cut short at evenly spaced lengths, and 300 copies with
// one to four random edits each. The bytes must not be empty, since the edits pick a position
// modulo the size.
std::vector<std::string> damagedCopies(const std::string& bytes, std::mt19937& random)
{
    std::vector<std::string> copies;
    // Starts with an empty file and never includes the full one. 600 bytes give steps of 10 and 60
    // copies; below 60 bytes the quotient is 0, and the minimum of 1 keeps the loop moving.
    for (size_t length = 0; length < bytes.size(); length += std::max<size_t>(1, bytes.size() / 60))
        copies.push_back(bytes.substr(0, length));
    const std::string replacements[] = {"\xff", "\x00", "9", "-", "/", " ", "\n", "99999999999", "nan", "-1"};
    for (int i = 0; i < 300; ++i) {
        std::string copy = bytes;
        const int changes = 1 + int(random() % 4);
        for (int c = 0; c < changes; ++c) {
            const size_t at = random() % copy.size();
            // Half of the edits overwrite one byte and keep the length. The others replace up to
            // three bytes with a listed text, which can shift everything behind it and so break
            // offsets and counts. Near the end, replace takes only the bytes that are left.
            if (random() % 2)
                copy[at] = char(random());
            else
                copy.replace(at, 1 + random() % 3, replacements[random() % std::size(replacements)]);
        }
        copies.push_back(copy);
    }
    return copies;
}

} // namespace

TEST(DamagedFiles, EveryReaderRefusesOrReadsWithoutFault)
{
    TemporaryDirectory folder;
    // The fixed seed makes a failure repeatable. One generator serves all formats in turn, so
    // adding or moving a format changes the damage done to those after it.
    std::mt19937 random(20261228);
    for (const Format& format : formats()) {
        const std::string good = folder / format.name;
        format.write(good);
        // An intact file has to load first, otherwise a reader that refuses everything would pass.
        ASSERT_NO_THROW(format.read(good)) << format.name;
        // The damaged copy lies beside the good file and is overwritten each time. Only the main
        // file is altered; the extra files of the glTF entry stay whole.
        const std::string damaged = folder / (std::string("damaged-") + format.name);
        size_t refused = 0;
        for (const std::string& copy : damagedCopies(test_support::readFile(good), random)) {
            test_support::writeFile(damaged, copy);
            // Reading without an exception is accepted too, since an edit may leave a valid file.
            // Anything thrown that is not a std::exception escapes and fails the test.
            try {
                format.read(damaged);
            } catch (const std::exception&) {
                ++refused;
            }
        }
        // At least one copy must be refused by an exception, which shows that the damage reaches
        // the reader's checks. A false result that the entry ignores does not count.
        EXPECT_GT(refused, 0u) << format.name;
    }
}
