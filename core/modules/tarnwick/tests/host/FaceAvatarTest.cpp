// Animated-face avatars as a host makes them: through the public header, on the pipeline's own resource root.

#include "tarnwick/tarnwick.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

// Generates animated-face avatars into temporary folders and checks the files, the read-back
// functions and the haircut functions that extend a finished avatar. The fixture starts the
// library once for its tests, and its generate() fills the parameters, clears the recorded
// progress and runs one generation. Small readers then load the JSON, PLY and shape files back,
// and a small software renderer draws the meshes so that colours can be compared with those
// measured in the photos. The library's state and the progress list are shared by the tests, while
// each test gets a scratch folder of its own.
const std::string headResources = test_support::buildPath("share/plumora/tarnwick_resources");
const std::string faceResources = test_support::buildPath("share/plumora/animated_face_resources");

// Global because the progress callback is a plain function that receives the fraction and nothing
// to tell runs apart; generate() empties it before each run.
std::vector<float> progressSeen;

void recordFaceProgress(float fraction)
{
    progressSeen.push_back(fraction);
}

// A file that does not parse is reported here without stopping the test, as a function that
// returns a value cannot use the fatal checks.
Json::Value readJsonFile(const std::string& path)
{
    std::ifstream file(path);
    Json::Value value;
    Json::CharReaderBuilder builder;
    EXPECT_TRUE(Json::parseFromStream(builder, file, &value, nullptr)) << path;
    return value;
}

/// A binary PLY mesh as the library writes avatars and haircuts: positions, triangles and per-corner texture points.
struct PlyMesh {
    std::vector<cv::Point3f> vertices;
    // Indices into vertices, three to a triangle.
    std::vector<std::array<int, 3>> faces;
    // Runs parallel to faces: entry f holds the texture points of the three corners of face f.
    std::vector<std::array<cv::Point2f, 3>> uvs;
};

// Reads the header as text to learn the counts, then the body as raw values in the machine's own
// byte order. It fits files whose vertex properties are all floats, with x, y and z first, and
// whose faces are triangles.
PlyMesh readPly(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    PlyMesh mesh;
    size_t vertexCount = 0, faceCount = 0, vertexProperties = 0;
    bool inVertex = false;
    // Stopping at "end_header" leaves the stream on the first byte of the binary body, since
    // getline has already taken the line break.
    for (std::string line; std::getline(file, line) && line != "end_header";) {
        if (line.rfind("element vertex ", 0) == 0) {
            // 15 is the length of "element vertex ", so "element vertex 5000" gives 5000; 13 does
            // the same for "element face " below.
            vertexCount = std::stoul(line.substr(15));
            inVertex = true;
        } else if (line.rfind("element face ", 0) == 0) {
            faceCount = std::stoul(line.substr(13));
            inVertex = false;
        } else if (inVertex && line.rfind("property float ", 0) == 0) {
            // Counted only inside the vertex element, this gives the width of a row. Further
            // columns after the position are then read and dropped, which keeps the next row
            // aligned.
            ++vertexProperties;
        }
    }
    std::vector<float> row(vertexProperties);
    for (size_t i = 0; i < vertexCount; ++i) {
        file.read(reinterpret_cast<char*>(row.data()), std::streamsize(row.size() * sizeof(float)));
        mesh.vertices.emplace_back(row[0], row[1], row[2]);
    }
    // Stops at the first failed read, so a file cut short does not add a made-up face for every
    // one its header promises.
    for (size_t i = 0; i < faceCount && file; ++i) {
        std::uint8_t n = 0;
        // The corner count is read only to move past it; the next read takes three 4-byte indices
        // whatever it says.
        file.read(reinterpret_cast<char*>(&n), 1);
        std::array<int, 3> face{};
        file.read(reinterpret_cast<char*>(face.data()), 12);
        mesh.faces.push_back(face);
        std::uint8_t m = 0;
        // Counts floats, not points: 6 for three corners with u and v each. It must not exceed 6,
        // the size of the array it fills; with 0 the points stay at the origin.
        file.read(reinterpret_cast<char*>(&m), 1);
        std::array<float, 6> uv{};
        file.read(reinterpret_cast<char*>(uv.data()), std::streamsize(m) * 4);
        mesh.uvs.push_back({cv::Point2f(uv[0], uv[1]), cv::Point2f(uv[2], uv[3]), cv::Point2f(uv[4], uv[5])});
    }
    // A short file has left the stream in a failed state, so this one check covers all the reads
    // above.
    EXPECT_TRUE(file) << path;
    return mesh;
}

/// Draws textured meshes seen along -z after turning them `yawDegrees` about the vertical axis, flat-shaded by
/// the light from the viewer, each face in its texture's colour at its centre. Metres map to pixels by `scale`.
void drawMeshes(cv::Mat& picture, const std::vector<std::pair<const PlyMesh*, const cv::Mat*>>& meshes,
                float yawDegrees, float scale, cv::Point2f centre)
{
    // Holds the z of what each pixel shows, and larger is nearer. All meshes of one call share it,
    // so hair and head hide each other correctly; a new call starts afresh and paints over what is
    // there.
    cv::Mat depth(picture.size(), CV_32F, cv::Scalar(-1e9));
    const float c = std::cos(yawDegrees * float(CV_PI) / 180), s = std::sin(yawDegrees * float(CV_PI) / 180);
    for (const auto& [mesh, texture] : meshes)
        for (size_t f = 0; f < mesh->faces.size(); ++f) {
            std::array<cv::Point3f, 3> p;
            for (int k = 0; k < 3; ++k) {
                const cv::Point3f v = mesh->vertices[size_t(mesh->faces[f][size_t(k)])];
                // At 90 degrees c is 0 and s is 1, so a point at (0, y, 1), which faced the
                // viewer, moves to (1, y, 0) at the right edge.
                p[size_t(k)] = cv::Point3f(c * v.x + s * v.z, v.y, -s * v.x + c * v.z);
            }
            const cv::Point3f normal = (p[1] - p[0]).cross(p[2] - p[0]);
            const float length = static_cast<float>(cv::norm(normal));
            // A triangle without area has no direction and would divide by zero below. Written
            // this way round, the test also skips a length that is not a number.
            if (!(length > 0))
                continue;
            // The absolute value makes the winding of a triangle irrelevant: both of its sides are
            // drawn and lit alike.
            const float light = std::abs(normal.z) / length;
            const cv::Point2f uv = (mesh->uvs[f][0] + mesh->uvs[f][1] + mesh->uvs[f][2]) / 3.f;
            // Texture v runs upwards and picture rows run downwards, hence 1 - v. The clamp
            // matters at the border: u = 1 in a texture 2048 wide gives column 2048, which becomes
            // 2047.
            const cv::Point texel(std::clamp(int(uv.x * float(texture->cols)), 0, texture->cols - 1),
                                  std::clamp(int((1.f - uv.y) * float(texture->rows)), 0, texture->rows - 1));
            // A face seen edge-on keeps 35 % of its colour and one facing the viewer all of it.
            // The texture has to be 8-bit with three channels.
            const cv::Vec3b colour = texture->at<cv::Vec3b>(texel) * (0.35f + 0.65f * light);
            std::array<cv::Point2f, 3> q;
            for (int k = 0; k < 3; ++k)
                q[size_t(k)] = centre + cv::Point2f(p[size_t(k)].x, -p[size_t(k)].y) * scale;
            // Cutting the box to the picture keeps the writes inside it; a triangle wholly outside
            // leaves an empty box and the loops do nothing.
            const cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(q.begin(), q.end())) &
                                 cv::Rect(0, 0, picture.cols, picture.rows);
            // Twice the area, with a sign that depends on the winding. The weights below are
            // divided by it, so they come out positive inside the triangle for either winding.
            const float area = (q[1] - q[0]).cross(q[2] - q[0]);
            // A triangle that has area in space can still be edge-on to the viewer and cover
            // nothing.
            if (std::abs(area) < 1e-9f)
                continue;
            for (int y = box.y; y < box.y + box.height; ++y)
                for (int x = box.x; x < box.x + box.width; ++x) {
                    // Tests the middle of the pixel, not its corner.
                    const cv::Point2f at(float(x) + 0.5f, float(y) + 0.5f);
                    // Each weight is the share of the triangle opposite its corner: w0 is 1 at
                    // q[0] and 0 along the edge from q[1] to q[2]. A negative weight puts the
                    // pixel outside.
                    const float w0 = (q[1] - at).cross(q[2] - at) / area, w1 = (q[2] - at).cross(q[0] - at) / area;
                    const float w2 = 1 - w0 - w1;
                    if (w0 < 0 || w1 < 0 || w2 < 0)
                        continue;
                    const float z = w0 * p[0].z + w1 * p[1].z + w2 * p[2].z;
                    // On equal depth the face drawn first stays.
                    if (z > depth.at<float>(y, x)) {
                        depth.at<float>(y, x) = z;
                        picture.at<cv::Vec3b>(y, x) = colour;
                    }
                }
        }
}

/// The distance from each point to the nearest vertex of the mesh.
std::vector<float> nearestDistances(const std::vector<cv::Point3f>& points, const std::vector<cv::Point3f>& vertices)
{
    std::vector<float> out;
    for (const cv::Point3f& p : points) {
        // Remains the result when the mesh has no vertices, so a check for closeness fails then.
        float best = 1e9f;
        for (const cv::Point3f& v : vertices)
            best = std::min(best, static_cast<float>(cv::norm(p - v)));
        out.push_back(best);
    }
    return out;
}

// The file is nothing but x, y, z floats, so its size gives the count: 12000 bytes make 1000
// offsets, in the order of the mesh's vertices. A missing file throws when its size is asked for.
std::vector<cv::Point3f> readShape(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<cv::Point3f> offsets(std::filesystem::file_size(path) / sizeof(cv::Point3f));
    file.read(reinterpret_cast<char*>(offsets.data()), std::streamsize(offsets.size() * sizeof(cv::Point3f)));
    return offsets;
}

class FaceGeneration : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(initTarnwick("tarnwick_generation_tests", headResources.c_str()), 0);
        // The start above names the head pipeline's resources; the animated-face pipeline needs
        // its own root before the first generation.
        setResourcesPath(ANIMATED_FACE_PIPELINE, faceResources.c_str());
    }
    static void TearDownTestSuite() { releaseTarnwick(); }

    // The parameters hold bare pointers into the arguments and into local variables, all of which
    // live until generateAvatar has returned.
    int generate(const std::string& photo, const std::string& folder, std::vector<const char*> haircuts,
                 std::vector<const char*> sets,
                 const char* document = R"({"pipeline_subtype": "vendrill/legacy_styled"})")
    {
        TarnwickParams params;
        params.type = ANIMATED_FACE_PIPELINE;
        params.photoPath = photo.c_str();
        params.outputDir = folder.c_str();
        params.parametersJson = document;
        params.addHaircuts(haircuts.data(), static_cast<int>(haircuts.size()));
        params.addBlendshapes(sets.data(), static_cast<int>(sets.size()));
        TarnwickModelInfo info;
        // Asks for the skin colour that a later test reads from "model.json".
        info.skinColor = true;
        params.modelInfo = &info;
        progressSeen.clear();
        return generateAvatar(&params, recordFaceProgress);
    }

    test_support::TemporaryDirectory scratch;
};

TEST_F(FaceGeneration, portraitBecomesAnAvatarWithHaircutsAndExpressions)
{
    const std::string folder = scratch / "astronaut";
    // Names are given with a backslash and with a slash; the checks below look them up with a
    // slash, in the list and in the folder names.
    ASSERT_EQ(generate(test_support::astronautPortrait, folder, {"base\\short", "base/long"},
                       {"base\\mobile_51", "base/legacy_45"}),
              0);
    for (const char* file : {"model.ply", "model.jpg", "model.json", "haircuts.json", "blendshapes.json",
                             "haircuts/model_short.ply", "haircuts/short.png", "haircuts/model_long.ply"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
    const Json::Value haircuts = readJsonFile(folder + "/haircuts.json");
    EXPECT_EQ(haircuts["base/short"].asString(), "haircuts/model_short.ply");
    const Json::Value info = readJsonFile(folder + "/model.json");
    EXPECT_EQ(info["pipeline"].asString(), "animated_face");
    EXPECT_EQ(info["pipeline_subtype"].asString(), "vendrill/legacy_styled");
    // One file for each shape of the set: the distance from the first entry to the end iterator is
    // the number of entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/blendshapes/base/legacy_45"),
                            std::filesystem::directory_iterator()),
              45);
    // Fatal, because back() below may not be called on an empty list.
    ASSERT_FALSE(progressSeen.empty());
    EXPECT_TRUE(std::is_sorted(progressSeen.begin(), progressSeen.end()));
    EXPECT_FLOAT_EQ(progressSeen.back(), 0.99f);

    // Without a folder the avatar stays in memory for the read-back functions.
    TarnwickParams inMemory;
    inMemory.type = ANIMATED_FACE_PIPELINE;
    inMemory.photoPath = test_support::astronautPortrait;
    ASSERT_EQ(generateAvatar(&inMemory, nullptr), 0);
    int vertices = 0, faces = 0, width = 0, height = 0;
    EXPECT_NE(getAvatarVertices(&vertices, nullptr), nullptr);
    EXPECT_NE(getAvatarFaces(&faces, nullptr), nullptr);
    EXPECT_NE(getAvatarTexture(&width, &height, nullptr), nullptr);
    // Both runs used the same photo, so the mesh in memory has to have as many vertices as the one
    // written to the folder.
    EXPECT_EQ(vertices, static_cast<int>(readPly(folder + "/model.ply").vertices.size()));
    EXPECT_EQ(faces, 19200);
    EXPECT_EQ(cv::Size(width, height), cv::Size(2048, 2048));

    // The other subtype that ships, whose eyes keep the template's colours.
    const std::string legacy = scratch / "legacy";
    ASSERT_EQ(generate(test_support::astronautPortrait, legacy, {"base/buzz"}, {},
                       R"({"pipeline_subtype": "base/legacy", "additional_textures": ["cartoonish_texture"]})"),
              0);
    EXPECT_EQ(cv::imread(legacy + "/cartoonish_texture.jpg").size(), cv::Size(2048, 2048));
    EXPECT_EQ(readJsonFile(legacy + "/model.json")["pipeline_subtype"].asString(), "base/legacy");

    // Attributes come from their worker: gender, race and age from their networks. The hair segmentation ships without
    // a haircut classifier: the haircut is left out, and the hair colour is the one under the hair's mask, not the
    // brows' colour that stands in for it when no haircut is asked for.
    const std::string attributes = scratch / "attributes";
    ASSERT_EQ(generate(test_support::astronautPortrait, attributes, {}, {},
                       R"({"model_info": ["gender", "age", "race", "predict_haircut", "hair_color"],)"
                       R"( "pipeline_subtype": "vendrill/legacy_styled"})"),
              0);
    const Json::Value measured = readJsonFile(attributes + "/model.json");
    EXPECT_TRUE(measured.isMember("gender"));
    EXPECT_TRUE(measured.isMember("age"));
    EXPECT_EQ(measured["gender"].asString(), "female");
    EXPECT_EQ(measured["race"].asString(), "white");
    EXPECT_EQ(measured["races"].size(), 3u);
    EXPECT_FALSE(measured.isMember("haircut_name"));
    // A second run on the same photo asks for the hair colour alone, which gives the brows' colour
    // to compare with.
    const std::string brows = scratch / "brows";
    ASSERT_EQ(generate(test_support::astronautPortrait, brows, {}, {},
                       R"({"model_info": ["hair_color"], "pipeline_subtype": "vendrill/legacy_styled"})"),
              0);
    const Json::Value browColour = readJsonFile(brows + "/model.json")["hair_color"];
    const Json::Value hairColour = measured["hair_color"];
    // Fatal, since looking up a channel by name in a value that is neither an object nor null
    // throws.
    ASSERT_TRUE(hairColour.isObject());
    ASSERT_TRUE(browColour.isObject());
    for (const char* channel : {"red", "green", "blue"}) {
        EXPECT_TRUE(hairColour[channel].isInt()) << channel;
        EXPECT_TRUE(browColour[channel].isInt()) << channel;
    }
    EXPECT_NE(hairColour, browColour);
    // Her hair is brown: red above green above blue.
    EXPECT_GT(hairColour["red"].asInt(), hairColour["green"].asInt() + 10);
    EXPECT_GT(hairColour["green"].asInt(), hairColour["blue"].asInt() + 20);
    EXPECT_TRUE(std::filesystem::exists(legacy + "/haircuts/model_buzz.ply"));
    // The bottom left corner of the 2048-pixel texture, as 1536 + 512 = 2048.
    const cv::Mat styledEye = cv::imread(folder + "/model.jpg")(cv::Rect(0, 1536, 512, 512));
    const cv::Mat legacyEye = cv::imread(legacy + "/model.jpg")(cv::Rect(0, 1536, 512, 512));
    // The sum of differences over all three channels, divided by the number of pixels, so the
    // limit is one level per pixel and not per channel.
    EXPECT_GT(cv::norm(styledEye, legacyEye, cv::NORM_L1) / styledEye.total(), 1.0);
}

} // namespace

namespace {

/// The haircut lies on the scalp: near the head everywhere, and over its crown.
void expectOnTheScalp(const PlyMesh& hair, const PlyMesh& head)
{
    const std::vector<float> distances = nearestDistances(hair.vertices, head.vertices);
    // Distances are in metres and run to the nearest head vertex, not to the surface between
    // vertices, so 3 cm also has to cover the spacing of the head's mesh.
    EXPECT_LT(*std::max_element(distances.begin(), distances.end()), 0.03f);
    float headTop = -1, hairTop = -1;
    for (const cv::Point3f& v : head.vertices)
        headTop = std::max(headTop, v.y);
    for (const cv::Point3f& v : hair.vertices)
        hairTop = std::max(hairTop, v.y);
    // The hair has to rise above the head, but by less than 3 cm: a sunken haircut fails the first
    // check and a floating one the second.
    EXPECT_GT(hairTop, headTop);
    EXPECT_LT(hairTop, headTop + 0.03f);
}

/// The jaw opens downwards, and the left blink moves the avatar's left lid only (+x is the avatar's left).
void expectJawAndLeftBlink(const std::vector<cv::Point3f>& jaw, const std::vector<cv::Point3f>& blink,
                           const PlyMesh& head)
{
    // The three inputs are matched by vertex index, so the blink and the head need at least as
    // many entries as the jaw.
    float lowest = 0, blinkLeft = 0, blinkRight = 0;
    for (size_t v = 0; v < jaw.size(); ++v) {
        lowest = std::min(lowest, jaw[v].y);
        const float moved = static_cast<float>(cv::norm(blink[v]));
        (head.vertices[v].x > 0 ? blinkLeft : blinkRight) += moved;
    }
    // At least one vertex has to drop by more than 5 mm.
    EXPECT_LT(lowest, -0.005f);
    // A blink that moves nothing fails as well, since 0 is not greater than 0.
    EXPECT_GT(blinkLeft, 20 * blinkRight);
}

TEST_F(FaceGeneration, bothPortraitsGiveTheirOwnFacesWithHaircutsOnTheScalpAndWorkingExpressions)
{
    struct Avatar {
        const char* photo;
        const char* haircut;
        std::string folder;
    };
    std::vector<Avatar> avatars = {{test_support::astronautPortrait, "base/quiff", scratch / "astronaut"},
                                   {test_support::hopperPortrait, "base/short", scratch / "hopper"}};
    // Per portrait: the avatar from the front, at 45 and at 90 degrees, and with its jaw open and left eye shut.
    cv::Mat sheet(2 * 400, 4 * 400, CV_8UC3, cv::Scalar(40, 40, 40));
    std::vector<cv::Mat> textures;
    for (size_t a = 0; a < avatars.size(); ++a) {
        const Avatar& avatar = avatars[a];
        ASSERT_EQ(generate(avatar.photo, avatar.folder, {avatar.haircut}, {"base/mobile_51"}), 0);
        const PlyMesh head = readPly(avatar.folder + "/model.ply");
        const cv::Mat texture = cv::imread(avatar.folder + "/model.jpg");
        // Drops the five characters of "base/": "base/quiff" gives "quiff", the name used in the
        // file names.
        const std::string name = std::string(avatar.haircut).substr(5);
        const PlyMesh hair = readPly(avatar.folder + "/haircuts/model_" + name + ".ply");
        // Read in imread's default mode, which gives three channels even for a PNG with
        // transparency, as drawMeshes needs.
        const cv::Mat hairTexture = cv::imread(avatar.folder + "/haircuts/" + name + ".png");
        ASSERT_FALSE(texture.empty());
        ASSERT_FALSE(hairTexture.empty());
        textures.push_back(texture);
        for (int view = 0; view < 3; ++view) {
            // A tile shares its pixels with the sheet, so drawing into it fills the sheet without
            // a copy.
            cv::Mat tile = sheet(cv::Rect(view * 400, int(a) * 400, 400, 400));
            // At 1300 pixels to the metre a tile spans about 31 cm. The origin falls on column 200
            // and row 170, so a vertex 0.1 m above it lands on row 40.
            drawMeshes(tile, {{&head, &texture}, {&hair, &hairTexture}}, 45.f * float(view), 1300.f, {200, 170});
        }
        expectOnTheScalp(hair, head);

        // The avatar with its jaw open and left eye shut, for the sheet.
        const auto shape = [&](const std::string& shapeName) {
            return readShape(avatar.folder + "/blendshapes/base/mobile_51/" + shapeName + ".bin");
        };
        const std::vector<cv::Point3f> jaw = shape("jawOpen"), blink = shape("eyeBlinkLeft");
        // Fatal, because the loops below use one index for the offsets and the vertices.
        ASSERT_EQ(jaw.size(), head.vertices.size());
        // A copy, as the untouched head is still needed for the check after the drawing.
        PlyMesh expression = head;
        for (size_t v = 0; v < jaw.size(); ++v)
            expression.vertices[v] += jaw[v] + blink[v];
        cv::Mat tile = sheet(cv::Rect(3 * 400, int(a) * 400, 400, 400));
        drawMeshes(tile, {{&expression, &texture}}, 0.f, 1300.f, {200, 170});
        expectJawAndLeftBlink(jaw, blink, head);
    }
    cv::imwrite(test_support::buildPath("core/modules/tarnwick/face_avatars.png"), sheet);

    // Two faces, each in its own photo's colours.
    const cv::Rect photoRect(0, 0, 1536, 1536);
    EXPECT_GT(cv::norm(textures[0](photoRect), textures[1](photoRect), cv::NORM_L1) / photoRect.area(), 5.0);
    // The skin colour measured in each photo.
    std::vector<cv::Scalar> skins;
    for (const Avatar& avatar : avatars) {
        const Json::Value skin = readJsonFile(avatar.folder + "/model.json")["skin_color"];
        // Stored as blue, green, red, the order in which cv::mean returns the colours of the
        // sheet.
        skins.emplace_back(skin["blue"].asDouble(), skin["green"].asDouble(), skin["red"].asDouble());
    }
    const cv::Rect cheeks(160, 190, 80, 40); // below the eyes of the front view
    for (size_t a = 0; a < 2; ++a) {
        const cv::Scalar own = skins[a], other = skins[1 - a];
        // The offset moves the patch down one row of tiles for the second avatar; the front view
        // is in the first column.
        const cv::Scalar avatar = cv::mean(sheet(cheeks + cv::Point(0, int(a) * 400)));
        // Shading darkens the drawing, so colours are compared by their shares of blue, green and red.
        const auto shares = [](const cv::Scalar& c) { return c * (1.0 / (c[0] + c[1] + c[2])); };
        // The test is relative: the drawn cheek only has to be nearer to its own photo's skin than
        // to the other's.
        EXPECT_LT(cv::norm(shares(avatar) - shares(own)), cv::norm(shares(avatar) - shares(other)))
            << avatars[a].photo << avatar << own << other;
    }
}

} // namespace

namespace {

// Compares files byte by byte, so even a rewrite with the same entries in another layout would
// show. A file that cannot be opened reads as empty.
std::string readBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The calls build on each other: every step expects the list that the steps before it left, so
// they cannot be reordered or dropped on their own.
TEST_F(FaceGeneration, haircutsAddedLaterKeepTheEarlierOnesListed)
{
    const std::string folder = scratch / "avatar";
    ASSERT_EQ(generate(test_support::hopperPortrait, folder, {"base/short"}, {}), 0);
    const std::string mesh = folder + "/model.ply", list = folder + "/haircuts.json";

    // A point cloud added later: both listed, each under the file written for it.
    const char* afro[] = {"base\\afro"};
    // With the last argument true the file is named "cloud_", with false "model_"; the format
    // decides the ending.
    ASSERT_EQ(generateAdditionalHaircutsFromList(mesh.c_str(), folder.c_str(), afro, 1, PLY_FORMAT, true), 0);
    Json::Value haircuts = readJsonFile(list);
    EXPECT_EQ(haircuts["base/short"].asString(), "haircuts/model_short.ply");
    EXPECT_EQ(haircuts["base/afro"].asString(), "haircuts/cloud_afro.ply");
    EXPECT_TRUE(std::filesystem::exists(folder + "/haircuts/cloud_afro.ply"));

    // Made again as a mesh, from a resources document: its entry is replaced, the others stay.
    const char* document = R"({"pipeline_subtype": "vendrill/legacy_styled", "haircuts": {"base": ["afro", "quiff"]}})";
    ASSERT_EQ(generateAdditionalHaircutsFromJson(mesh.c_str(), folder.c_str(), document, OBJ_FORMAT, false), 0);
    haircuts = readJsonFile(list);
    EXPECT_EQ(haircuts["base/afro"].asString(), "haircuts/model_afro.obj");
    EXPECT_EQ(haircuts["base/quiff"].asString(), "haircuts/model_quiff.obj");
    EXPECT_EQ(haircuts["base/short"].asString(), "haircuts/model_short.ply");

    // Names that leave the folder and a haircut the resources lack: none is listed,
    // nothing is written outside, and the good one of the same call is.
    const char* unsafe[] = {"../../escape", "/tmp/absolute", "other/quiff", "base/none", "base/long"};
    // The call reports success although only one of its five names can be used.
    ASSERT_EQ(generateAdditionalHaircutsFromList(mesh.c_str(), folder.c_str(), unsafe, 5, PLY_FORMAT, true), 0);
    haircuts = readJsonFile(list);
    // Short, afro, quiff and long. The count also rules out "other/quiff", which the loop below
    // does not name.
    EXPECT_EQ(haircuts.size(), 4u);
    EXPECT_EQ(haircuts["base/long"].asString(), "haircuts/cloud_long.ply");
    for (const char* name : {"../../escape", "/tmp/absolute", "base/none"})
        EXPECT_FALSE(haircuts.isMember(name)) << name;
    // Where the first name would lead: two steps up from "avatar/haircuts" is the scratch folder
    // itself.
    EXPECT_FALSE(std::filesystem::exists(scratch / "cloud_escape.ply"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute"));

    // A transfer that fails (a mesh of another template) leaves the list as it was.
    const std::string before = readBytes(list);
    // A haircut's mesh is passed where the head's mesh belongs, so the transfer has nothing that
    // fits.
    const std::string haircutMesh = folder + "/haircuts/model_short.ply";
    const char* again[] = {"base/buzz"};
    EXPECT_LT(generateAdditionalHaircutsFromList(haircutMesh.c_str(), folder.c_str(), again, 1, PLY_FORMAT, true), 0);
    EXPECT_EQ(readBytes(list), before);
    // So does a folder whose old list is not a list, which is refused before anything is written.
    const std::string other = scratch / "broken";
    std::filesystem::create_directories(other);
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // library reads it.
    std::ofstream(other + "/haircuts.json") << "[1, 2]";
    EXPECT_LT(generateAdditionalHaircutsFromList(mesh.c_str(), other.c_str(), again, 1, PLY_FORMAT, true), 0);
    EXPECT_EQ(readBytes(other + "/haircuts.json"), "[1, 2]");
    EXPECT_FALSE(std::filesystem::exists(other + "/haircuts/cloud_buzz.ply"));

    // Each missing argument has its own code: -102 for the mesh, -103 for the folder, and -101 for
    // the list or document of haircuts.
    EXPECT_EQ(generateAdditionalHaircutsFromList(nullptr, folder.c_str(), again, 1, PLY_FORMAT, true), -102);
    EXPECT_EQ(generateAdditionalHaircutsFromList(mesh.c_str(), nullptr, again, 1, PLY_FORMAT, true), -103);
    EXPECT_EQ(generateAdditionalHaircutsFromList(mesh.c_str(), folder.c_str(), nullptr, 1, PLY_FORMAT, true), -101);
    EXPECT_EQ(generateAdditionalHaircutsFromJson(mesh.c_str(), folder.c_str(), nullptr, PLY_FORMAT, true), -101);
}

} // namespace
