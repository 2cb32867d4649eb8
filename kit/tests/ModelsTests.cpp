/*
 * Checks how the kit turns avatar and haircut records into file locations, when it counts them as
 * downloaded, how photos and depth data are saved, and how a face in a frame is judged. The model
 * tests build a record, compare the paths derived from it, and then create files one at a time to
 * see when the state changes. The save tests also look at what a failed write leaves behind. The
 * face tests use made measurements first and then the bundled detector on real photos.
 */
#include "KitFixture.h"

#include "kit/AvatarModel.h"
#include "kit/ImageFrame.h"
#include "kit/Kit.h"

#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace plumora::kit;

namespace {

// The fixed code C0DE names the avatar's folder in the expected paths. Passing false leaves the
// blendshapes location out of the record altogether.
std::shared_ptr<ResponseAvatarModel> avatarRecord(std::optional<std::string> subtype, bool blendshapes = true)
{
    return std::make_shared<ResponseAvatarModel>(
        "C0DE", std::nullopt, "Default", "{}",
        blendshapes ? std::optional<URL>("blendshapes/base/mobile51") : std::nullopt, "head_1.2", std::move(subtype));
}

} // namespace

TEST_F(KitTest, MeshItemsFollowTheSubtype)
{
    struct Case {
        std::optional<std::string> subtype;
        bool blendshapes;
        bool gltf;
        std::optional<std::string> folder; // relative to the avatar folder
    };
    // Only the exact subtypes "base/mobile" and "vendrill/mobile_with_bones" give a glTF model.
    // Another letter case, a trailing blank, an empty text or no subtype gives a PLY model.
    const Case cases[] = {
        {"base/mobile", true, true, ""},
        {"base/mobile", false, true, std::nullopt},
        {"vendrill/mobile_with_bones", true, true, ""},
        {"vendrill/legacy_styled", true, false, "/blendshapes"},
        {std::nullopt, true, false, "/blendshapes"},
        {"Base/mobile", true, false, "/blendshapes"},
        {"base/mobile ", false, false, std::nullopt},
        {"", true, false, "/blendshapes"},
    };
    for (const Case& c : cases) {
        const AvatarModel model(avatarRecord(c.subtype, c.blendshapes));
        const std::string folder = model.folder->generateURL();
        const std::string label = c.subtype.value_or("(none)");
        EXPECT_EQ(folder, modelFolder() + "/C0DE");
        EXPECT_EQ(dynamic_cast<GLTFItem*>(model.meshItem.get()) != nullptr, c.gltf) << label;
        EXPECT_EQ(model.meshItem->meshFileURL, folder + (c.gltf ? "/model.gltf" : "/model.ply")) << label;
        // An empty folder in the table means the avatar folder itself, which is not the same as
        // none: a record without blendshapes must give no folder at all, for both kinds of mesh.
        EXPECT_EQ(model.meshItem->blendshapesFolderURL, c.folder ? std::optional(folder + *c.folder) : std::nullopt)
            << label;
        // The styled item is a PLY with the avatar folder as its blendshapes folder in each case,
        // even where the main item is glTF or has no blendshapes.
        EXPECT_NE(dynamic_cast<PlyItem*>(model.styledMeshItem.get()), nullptr);
        EXPECT_EQ(model.styledMeshItem->blendshapesFolderURL, folder);
        EXPECT_EQ(model.intermediateMeshItem->meshFileURL, folder + "/temp_model.ply");
    }
}

TEST_F(KitTest, TextureChoiceAndDownloadState)
{
    AvatarModel model(avatarRecord("vendrill/legacy_styled"));
    const std::string folder = model.folder->generateURL();
    // Neither texture exists yet, so the name falls back to model.png.
    EXPECT_EQ(model.meshItem->textureFileURL, folder + "/model.png");
    test_support::writeFile(folder + "/model.ply", "");
    test_support::writeFile(folder + "/model.png", "");
    // The texture name is a stored field, chosen while the items are set up, so files written
    // later count only after another call.
    model.setupMeshItems();
    EXPECT_FALSE(model.isDownloaded()); // the blendshapes folder is missing
    test_support::writeFile(folder + "/blendshapes", "a plain file counts");
    EXPECT_TRUE(model.isDownloaded());
    test_support::writeFile(folder + "/model.jpg", "");
    model.setupMeshItems();
    // Both textures exist now, and model.jpg wins over model.png.
    EXPECT_EQ(model.meshItem->textureFileURL, folder + "/model.jpg");

    // A new record rebuilds the mesh items by itself. The PLY files written above no longer count,
    // so the avatar is not downloaded until model.gltf exists.
    model.setResponseAvatarModel(avatarRecord("base/mobile"));
    EXPECT_NE(dynamic_cast<GLTFItem*>(model.meshItem.get()), nullptr);
    EXPECT_FALSE(model.isDownloaded());
    test_support::writeFile(folder + "/model.gltf", "");
    EXPECT_TRUE(model.isDownloaded());
    model.meshItem.reset();
    EXPECT_FALSE(model.isDownloaded());
}

TEST_F(KitTest, ModelFolderNameAndHostileNames)
{
    setModelFolderName("other");
    EXPECT_EQ(AvatarModel(avatarRecord("base/mobile")).photoURL, documents() + "/other/C0DE/photo.jpg");
    // Each of these would break the rule of one folder directly below its parent: an empty name
    // and "." mean the parent itself, ".." leads out of it, and a separator adds a level. The
    // backslash is refused although Linux does not treat it as a separator.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
        EXPECT_THROW(setModelFolderName(bad), std::invalid_argument) << bad;
        auto record = avatarRecord("base/mobile");
        record->code = bad;
        // The braces matter: with round brackets the statement would declare a new variable called
        // record instead of building a model from the existing one.
        EXPECT_THROW(AvatarModel{record}, std::invalid_argument) << bad;
    }
}

TEST_F(KitTest, HaircutLocationsAndDownloadState)
{
    // The avatar's code comes from the last part of the model address, here C0DE, with the closing
    // slash ignored. Together with the haircut's name it forms the identity "C0DE/short02".
    auto record =
        std::make_shared<ResponseAvatarHaircutModel>("short02", "female", std::nullopt, std::nullopt, std::nullopt,
                                                     "https://host.invalid/avatars/C0DE/", std::nullopt, std::nullopt);
    const HaircutModel haircut(record);
    EXPECT_EQ(haircut.identity, "C0DE/short02");
    const std::string shared = documents() + "/haircuts/short02";
    // The base haircut is shared by all avatars and lies outside the model folder. The fitted mesh
    // and the point cloud belong to one avatar, while the texture is taken from the shared folder.
    EXPECT_EQ(haircut.baseHaircut.plyItem->meshFileURL, shared + "/short02.ply");
    EXPECT_EQ(haircut.plyItem->meshFileURL, modelFolder() + "/C0DE/short02.ply");
    EXPECT_EQ(haircut.plyItem->textureFileURL, shared + "/texture.png");
    EXPECT_EQ(haircut.pointcloudFileURL, modelFolder() + "/C0DE/cloud_short02.ply");

    test_support::writeFile(haircut.plyItem->meshFileURL, "");
    test_support::writeFile(shared + "/short02.ply", "");
    test_support::writeFile(shared + "/texture.png", "");
    // Mesh and texture are there, but the base haircut also needs its preview image.
    EXPECT_FALSE(haircut.baseHaircut.isDownloaded());
    test_support::writeFile(shared + "/preview.png", "");
    EXPECT_TRUE(haircut.baseHaircut.isDownloaded());
    EXPECT_TRUE(haircut.isDownloaded());

    for (const auto& bad :
         {std::optional<std::string>(".."), std::optional<std::string>("a/b"), std::optional<std::string>()}) {
        // Works on a copy, so the good record stays intact for the cases that follow.
        auto hostile = std::make_shared<ResponseAvatarHaircutModel>(*record);
        hostile->identity = bad;
        EXPECT_THROW(HaircutManager::buildHaircut(hostile), std::invalid_argument);
    }
    auto badModel = std::make_shared<ResponseAvatarHaircutModel>(*record);
    badModel->modelURL = "https://host.invalid/..";
    EXPECT_THROW(HaircutModel{badModel}, std::invalid_argument);
}

TEST_F(KitTest, PhotoAndDepthAreWrittenInOrder)
{
    const std::string folder = root_ / "frame";
    std::filesystem::create_directories(folder);
    DepthBuffer depth{{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2};
    const ImageFrame both(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), depth);
    EXPECT_EQ(both.save(folder + "/p.jpg", folder + "/d.bin"),
              (std::vector<std::string>{folder + "/p.jpg", folder + "/d.bin"}));
    // The octal escape \10 is the byte 8. The explicit length makes the comparison cover exactly
    // the eight depth bytes, with no header before them.
    EXPECT_EQ(test_support::readFile(folder + "/d.bin"), std::string("\1\2\3\4\5\6\7\10", 8));
    EXPECT_FALSE(cv::imread(folder + "/p.jpg").empty());

    const ImageFrame depthOnly(cv::Mat(), depth);
    // An empty photo is skipped, not treated as an error, and the returned list names only the
    // files really written.
    EXPECT_EQ(depthOnly.save(folder + "/q.jpg", folder + "/e.bin"), std::vector<std::string>{folder + "/e.bin"});
    const ImageFrame photoFails(cv::Mat(8, 8, CV_8UC3), depth);
    // The photo is written first, so its failure ends the call before the depth file is started.
    EXPECT_ANY_THROW(photoFails.save(folder + "/missing/p.jpg", folder + "/f.bin"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/f.bin"));
    EXPECT_FALSE(jpegData(cv::Mat(), 0.5f));
    EXPECT_TRUE(pngData(cv::Mat(4, 4, CV_8UC4)));
}

TEST_F(KitTest, AFailedDepthWriteKeepsTheEarlierDepthFile)
{
    const std::string folder = root_ / "frame";
    std::filesystem::create_directories(folder);
    test_support::writeFile(folder + "/depth.bin", "earlier");
    const ImageFrame frame(cv::Mat(), DepthBuffer{{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2});
    // A file that cannot grow past 4 bytes, as on a disk that fills up halfway. In a child, since the limit holds
    // for the whole process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors. Otherwise it would delete the
    // temporary folder that the parent still has to inspect. Exit code 0 means that save threw, as
    // it should.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead of ending the process
        const rlimit small{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &small);
        try {
            frame.save(folder + "/photo.jpg", folder + "/depth.bin");
        } catch (const std::exception&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
    EXPECT_EQ(test_support::readFile(folder + "/depth.bin"), "earlier");
    // Lists the whole folder, so a temporary file under another name would be noticed too.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"depth.bin"}) << "no partial file is left";
}

TEST(FaceCheck, SizeDeviationAndSmile)
{
    struct Case {
        double ratio;
        FrameCheckStatus::Case kind;
        double value;
    };
    // The ratio is frame width to face width, and 2.5 to 3.0 is good, ends included. Outside that,
    // the values follow 0.8 times the squared distance from 2.8, with the distance capped at 1 and
    // the sign showing the direction. For 3.2 the distance is 0.4, giving 0.8 * 0.16 = 0.128; for
    // 5.0 it is capped, giving 0.8.
    const Case cases[] = {
        {2.8, FrameCheckStatus::Case::good, 0},
        {2.5, FrameCheckStatus::Case::good, 0},
        {3.0, FrameCheckStatus::Case::good, 0},
        {3.2, FrameCheckStatus::Case::incorrectFaceSize, 0.128},
        {3.8, FrameCheckStatus::Case::incorrectFaceSize, 0.8},
        {5.0, FrameCheckStatus::Case::incorrectFaceSize, 0.8},
        {2.0, FrameCheckStatus::Case::incorrectFaceSize, -0.512},
        {1.8, FrameCheckStatus::Case::incorrectFaceSize, -0.8},
        {1.0, FrameCheckStatus::Case::incorrectFaceSize, -0.8},
    };
    for (const Case& c : cases) {
        FaceFeature face;
        // Works back from the ratio to a width: 2.5 gives a face 400 wide in a frame of 1000. The
        // height stays the same throughout.
        face.bounds = cv::Rect2d(10, 10, 1000.0 / c.ratio, 100);
        const FrameCheckStatus status = faceSizeStatus(1000, face);
        EXPECT_EQ(status.kind, c.kind) << c.ratio;
        EXPECT_NEAR(status.value, c.value, 1e-9) << c.ratio;
    }
    FaceFeature smiling;
    smiling.bounds = cv::Rect2d(0, 0, 100, 100);
    smiling.hasSmile = true;
    // The size alone would be good, as 280 / 100 is 2.8, so the smile is what turns the verdict.
    EXPECT_EQ(faceSizeStatus(280, smiling).kind, FrameCheckStatus::Case::incorrectFace);
    smiling.bounds.width = 0;
    // A face without width has no ratio. This is decided ahead of the smile, which is still set.
    EXPECT_EQ(faceSizeStatus(280, smiling).kind, FrameCheckStatus::Case::unknown);
}

TEST(FaceCheck, OwnDetectorFindsThePortraitsAndNoFaceInAWall)
{
    const auto detector = FaceFeatureDetector::standard();
    ASSERT_TRUE(detector) << "the bundled face resources are missing";
    // The astronaut smiles with her teeth showing; Grace Hopper's mouth is at rest.
    for (const auto& [path, smiling] :
         {std::pair{test_support::astronautPortrait, true}, std::pair{test_support::hopperPortrait, false}}) {
        const cv::Mat photo = cv::imread(path);
        ASSERT_FALSE(photo.empty()) << path;
        const std::vector<FaceFeature> faces = detector->detect(photo);
        ASSERT_FALSE(faces.empty()) << path;
        const ImageFrame frame(photo);
        EXPECT_TRUE(frame.precheck()) << path;
        EXPECT_EQ(faces.front().hasSmile, smiling) << path;
        // Asks only for some verdict, because how large the face is in these photos is not the
        // point here.
        EXPECT_NE(frame.computeStatus().kind, FrameCheckStatus::Case::unknown);
    }
    // An evenly grey picture offers the detector nothing to find, which must read as unknown and
    // not as a wrong size.
    const ImageFrame wall(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
    EXPECT_FALSE(wall.precheck());
    EXPECT_EQ(wall.computeStatus().kind, FrameCheckStatus::Case::unknown);
    EXPECT_EQ(ImageFrame(cv::Mat()).computeStatus().kind, FrameCheckStatus::Case::unknown);
}
