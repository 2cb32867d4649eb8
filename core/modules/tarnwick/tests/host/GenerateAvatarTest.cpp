// Makes avatars as a host does: through the public header, with the built resources.

#include "tarnwick/tarnwick.h"

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

using testing::ElementsAre;

namespace {

// Generates head avatars from ordinary, odd and damaged photos and checks result codes, error
// texts, progress and the files written. The fixture starts the library once for all its tests,
// and generate() runs one photo into one folder. Since the library lives on between runs, its last
// error and its resource root persist: the photo test relies on the first, and the resource test
// has to put the second back. That last test works on a copy of the resources, which it damages
// file by file.
const std::string resources = test_support::buildPath("share/plumora/tarnwick_resources");

// Global because the callback is handed the fraction alone; generate() empties it before each run,
// also when no callback is passed.
std::vector<float> reported;

void recordProgress(float fraction)
{
    reported.push_back(fraction);
}

/// A started library for the whole program; each run makes a new folder.
class Generation : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initTarnwick("tarnwick_generation_tests", resources.c_str()), 0); }
    static void TearDownTestSuite() { releaseTarnwick(); }

    // Names no blendshape sets; the first test expects such a run to write both "base/mobile_51"
    // and "base/visemes_15".
    int generate(const std::string& photo, const std::string& folder, bool withProgress = true)
    {
        TarnwickParams params;
        params.type = HEAD_PIPELINE;
        params.photoPath = photo.c_str();
        params.outputDir = folder.c_str();
        reported.clear();
        return generateAvatar(&params, withProgress ? recordProgress : nullptr);
    }

    test_support::TemporaryDirectory scratch;
};

// Reads the header alone. A missing file or a header without a vertex line gives 0, which the
// caller has to rule out.
size_t plyVertexCount(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line) && line != "end_header";)
        if (line.rfind("element vertex ", 0) == 0)
            return std::stoul(line.substr(15));
    return 0;
}

Json::Value readJson(const std::string& path)
{
    std::ifstream file(path);
    Json::Value value;
    Json::CharReaderBuilder builder;
    // Lets NaN and infinities through, which the parser otherwise rejects.
    builder["allowSpecialFloats"] = true;
    EXPECT_TRUE(Json::parseFromStream(builder, file, &value, nullptr)) << path;
    return value;
}

/// Every shape file of the set holds one displacement per vertex of "model.ply".
void expectSetFitsTheMesh(const std::string& folder, const std::string& set, size_t shapes)
{
    const size_t vertices = plyVertexCount(folder + "/model.ply");
    // Guards the size check below: with a count of 0, empty shape files would fit.
    ASSERT_GT(vertices, 1000u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/blendshapes/" + set)) {
        // Three 4-byte floats for each vertex, so 5000 vertices need exactly 60000 bytes.
        EXPECT_EQ(entry.file_size(), 12 * vertices) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, shapes) << set;
}

TEST_F(Generation, BothPortraitsBecomeCompleteAvatars)
{
    for (const char* portrait : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        SCOPED_TRACE(portrait);
        const std::string folder = scratch / std::filesystem::path(portrait).stem().string();
        ASSERT_EQ(generate(portrait, folder), 0);
        EXPECT_THAT(reported, ElementsAre(0.1f, 0.55f, 0.6f, 0.65f, 0.75f, 0.8f, 0.9f, 0.95f, 1.0f));

        for (const char* file : {"model.ply", "model.jpg", "model.gltf", "buffer.bin", "model.json", "blendshapes.json",
                                 "facial_landmarks.bin", "motion_capture_submesh.ply"})
            EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
        expectSetFitsTheMesh(folder, "base/mobile_51", 51);
        expectSetFitsTheMesh(folder, "base/visemes_15", 15);
        const Json::Value sets = readJson(folder + "/blendshapes.json");
        // Member names come back sorted, so the order here does not depend on the file.
        EXPECT_THAT(sets.getMemberNames(), ElementsAre("base/mobile_51", "base/visemes_15"));

        const test_support::CommandResult validation = test_support::validateGltf(folder + "/model.gltf");
        EXPECT_EQ(validation.exitCode, 0) << validation.output;
        const Json::Value gltf = readJson(folder + "/model.gltf");
        ASSERT_EQ(gltf["meshes"].size(), 1u);
        // The shapes of both sets together: 51 + 15.
        EXPECT_EQ(gltf["meshes"][0]["primitives"][0]["targets"].size(), 66u);
        ASSERT_EQ(gltf["skins"].size(), 1u);
        std::vector<std::string> joints;
        // The skin lists its joints as node indices, so each name is looked up in the nodes. Their
        // order counts, as glTF vertices refer to joints by position in this list.
        for (const Json::Value& joint : gltf["skins"][0]["joints"])
            joints.push_back(gltf["nodes"][joint.asInt()]["name"].asString());
        EXPECT_THAT(joints, ElementsAre("chest", "neck", "head", "eyeLeft", "eyeRight"));
    }
}

/// 4032 x 3024 stored on its side, with the EXIF orientation that turns it upright.
std::string turnedPhoto(const std::string& path)
{
    // Rows come first: this is 3024 wide and 4032 high. The square portrait fills the top 3024
    // rows and the rest stays light grey.
    cv::Mat upright(4032, 3024, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::Mat face;
    cv::resize(cv::imread(test_support::astronautPortrait), face, {3024, 3024});
    face.copyTo(upright(cv::Rect(0, 0, 3024, 3024)));
    cv::Mat stored;
    // A quarter turn against the clock, which the clockwise turn named in the orientation entry
    // undoes.
    cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", stored, jpeg);
    // APP1 "Exif": a little-endian TIFF header and one entry, orientation (0x0112) = 6, turn clockwise.
    const std::vector<uchar> exif = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0,    'I',  'I',
                                     0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00,
                                     0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // A JPEG opens with a two-byte start marker, and the Exif segment has to follow it directly,
    // so it goes in at offset 2.
    jpeg.insert(jpeg.begin() + 2, exif.begin(), exif.end());
    test_support::writeFile(path, std::string(jpeg.begin(), jpeg.end()));
    return path;
}

TEST_F(Generation, UnusualPhotosAreReadOrRefused)
{
    const cv::Mat portrait = cv::imread(test_support::astronautPortrait);
    cv::Mat grey, wide, alpha;
    cv::cvtColor(portrait, grey, cv::COLOR_BGR2GRAY);
    // The factor 257 stretches 8 bits over the full 16-bit range: 255 * 257 = 65535.
    portrait.convertTo(wide, CV_16UC3, 257);
    cv::cvtColor(portrait, alpha, cv::COLOR_BGR2BGRA);
    cv::imwrite(scratch / "grey.png", grey);
    cv::imwrite(scratch / "wide.png", wide);
    cv::imwrite(scratch / "alpha.png", alpha);
    cv::imwrite(scratch / "faceless.png", cv::Mat(512, 512, CV_8UC3, cv::Scalar(90, 140, 60)));
    const std::string png = test_support::readFile(test_support::astronautPortrait);
    test_support::writeFile(scratch / "cut.png", png.substr(0, png.size() / 4));
    const std::string jpeg = test_support::readFile(test_support::hopperPortrait);
    test_support::writeFile(scratch / "cut.jpg", jpeg.substr(0, 600));
    test_support::writeFile(scratch / "empty.jpg", "");
    // An ordinary file, so that the last case, which wants a folder beneath it, cannot create one.
    test_support::writeFile(scratch / "file", "not a folder");

    // Each failure leaves the user a text that says which it was and what to do; a success leaves the text alone.
    const struct {
        std::string photo;
        std::string folder;
        int code;
        // A part of the expected error text. For a success this is the text of the last failure,
        // because a good run does not clear it.
        const char* message;
    } cases[] = {
        {scratch / "missing.jpg", scratch / "a1", GENERATION_NO_USABLE_PHOTO, "cannot be opened"},
        {scratch / "empty.jpg", scratch / "a2", GENERATION_NO_USABLE_PHOTO, "not a picture"},
        {scratch / "cut.png", scratch / "a3", GENERATION_NO_USABLE_PHOTO, "damaged or incomplete"},
        // A JPEG that ends early is refused before the decoder pads it with grey.
        {scratch / "cut.jpg", scratch / "a3", GENERATION_NO_USABLE_PHOTO, "damaged or incomplete"},
        {scratch / "faceless.png", scratch / "a4", GENERATION_NO_FACE_FOUND, "No human face"},
        {turnedPhoto(scratch / "turned.jpg"), scratch / "a5", GENERATION_SUCCEEDED, "No human face"},
        {scratch / "grey.png", scratch / "a6", GENERATION_SUCCEEDED, "No human face"},
        {scratch / "wide.png", scratch / "a7", GENERATION_SUCCEEDED, "No human face"},
        {scratch / "alpha.png", scratch / "a8", GENERATION_SUCCEEDED, "No human face"},
        {test_support::astronautPortrait, scratch / "file/avatar", GENERATION_FAILED, "Please try another one."},
    };
    // The order of the cases matters: the four successes expect "No human face" because the
    // faceless picture ran just before them. A failing case put between them would change that
    // text.
    for (const auto& c : cases) {
        EXPECT_EQ(generate(c.photo, c.folder), c.code) << c.photo << " into " << c.folder;
        char error[512];
        getLastError(error, sizeof error);
        EXPECT_NE(std::string(error).find(c.message), std::string::npos) << c.photo << ": " << error;
    }
    EXPECT_EQ(generate(test_support::hopperPortrait, scratch / "after"), 0) << "a failed run leaves nothing behind";
}

TEST_F(Generation, WithoutAFolderTheMeshStaysInMemory)
{
    TarnwickParams params;
    params.type = HEAD_PIPELINE;
    params.photoPath = test_support::hopperPortrait;
    TarnwickModelInfo info;
    params.modelInfo = &info;
    const char* sets[] = {"base\\mobile_51"};
    params.addBlendshapes(sets, 1);
    ASSERT_EQ(generateAvatar(&params, nullptr), 0) << "no progress callback is needed";
    int vertices = 0, faces = 0, uvs = 0, width = 0, height = 0;
    EXPECT_NE(getAvatarVertices(&vertices, nullptr), nullptr);
    EXPECT_NE(getAvatarFaces(&faces, nullptr), nullptr);
    EXPECT_NE(getAvatarUVMapping(&uvs, nullptr), nullptr);
    EXPECT_NE(getAvatarTexture(&width, &height, nullptr), nullptr);
    EXPECT_GT(vertices, 1000);
    // The texture mapping is counted per face, not per vertex.
    EXPECT_EQ(uvs, faces);
    EXPECT_GT(width, 0);
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
        written.push_back(entry.path());
    EXPECT_TRUE(written.empty());
}

/// The files of a folder that were read since they were written.
std::vector<std::filesystem::path> filesReadIn(const std::string& folder)
{
    // Looks at the folder's own files, not at subfolders. It depends on a file system that records
    // at least the first read after a write; where access times are switched off the list is
    // empty, and the caller's size check stops the test.
    std::vector<std::filesystem::path> read;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        struct stat info {};
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &info) == 0 &&
            std::tie(info.st_atim.tv_sec, info.st_atim.tv_nsec) > std::tie(info.st_mtim.tv_sec, info.st_mtim.tv_nsec))
            read.push_back(entry.path());
    }
    // Ascending by size, so the caller finds the smallest file in front, the largest at the back
    // and the median between them.
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) {
        return std::filesystem::file_size(a) < std::filesystem::file_size(b);
    });
    return read;
}

/// In a copy of the resources, the smallest, the middle and the largest file that a run reads go missing, then are
/// cut in half, each in turn.
TEST_F(Generation, AMissingOrCutResourceFailsAndTheNextRunSucceeds)
{
    // The copy protects the shared resources from the damage below, and its newly written files
    // let the first run's reads show in their access times.
    const std::string copy = scratch / "resources";
    std::filesystem::copy(resources, copy, std::filesystem::copy_options::recursive);
    setResourcesPath(HEAD_PIPELINE, copy.c_str());
    ASSERT_EQ(generate(test_support::hopperPortrait, scratch / "first"), 0);
    const std::vector<std::filesystem::path> read = filesReadIn(copy);
    ASSERT_GT(read.size(), 10u);
    for (const std::filesystem::path& file : {read.front(), read[read.size() / 2], read.back()}) {
        // Kept in memory before the file is touched, as this is what restores it after each of the
        // two kinds of damage.
        const std::string bytes = test_support::readFile(file);
        for (const bool cut : {false, true}) {
            if (cut)
                test_support::writeFile(file, bytes.substr(0, bytes.size() / 2));
            else
                std::filesystem::remove(file);
            const int code = generate(test_support::hopperPortrait, scratch / "failed");
            // Greater than 0, not merely different from it: a damaged resource has to give one of
            // the positive codes.
            EXPECT_GT(code, 0) << (cut ? "cut " : "missing ") << file << " of " << bytes.size() << " bytes";
            // Restored before the next round, so that each failure has just one damaged file as
            // its cause.
            test_support::writeFile(file, bytes);
        }
    }
    EXPECT_EQ(generate(test_support::hopperPortrait, scratch / "whole"), 0);
    // The library outlives this test but the copy goes with the scratch folder, so the root has to
    // point back to the shared resources.
    setResourcesPath(HEAD_PIPELINE, resources.c_str());
}

} // namespace
