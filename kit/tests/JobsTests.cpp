/*
 * Drives avatar creation, generation, finalisation and export through the kit's own calls, with a
 * scripted core library in place of the real one. The fixture puts that library into the
 * process-wide wrapper before a test and takes it out afterwards, so a test steers failures by
 * changing the library's fields and reads back what it recorded. Task handlers arrive through the
 * main queue, which the test thread runs itself until the result is there. Several tests first
 * store an avatar from a made photo and then start a job on it. The last one swaps in the standard
 * core library.
 */
#include "KitFixture.h"

#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/TarnwickWrapper.h"

#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace plumora::kit;

namespace {

/// Stands in for the core library: reports the head pipeline's milestones and writes a small PLY avatar.
class MadeAvatarLibrary : public CoreLibrary {
public:
    // Zero means success. Any other value makes generateHead return it before reporting or writing
    // anything, and makes the OBJ conversion write no files, so a test can switch to failure
    // between two calls.
    int result = 0;
    std::string failureText;
    // Tests compare this count with the next one rather than with a fixed number: each start must
    // be matched by a release, after a failed generation too.
    int initCalls = 0;
    int releaseCalls = 0;
    std::optional<std::string> parameters;

    // The comma counts the call and then yields 0, so starting and releasing succeed whatever
    // `result` holds.
    int initTarnwick(const std::string&, const std::string&) override { return ++initCalls, 0; }
    int releaseTarnwick() override { return ++releaseCalls, 0; }
    void setAdvancedLogs(bool) override {}
    int generateHead(const std::string& photo, const std::string& folder, const std::optional<std::string>& text,
                     void (*progress)(float)) override
    {
        // Recorded ahead of the failure check, so the text is known even for a run that fails.
        parameters = text;
        if (result != 0)
            return result;
        // The kit turns these fractions into whole percents. 0.65f lies slightly below 0.65, so
        // widening it to double, multiplying by 100 and cutting off the decimals would give 64,
        // where the first test expects 65.
        for (float milestone : {0.1f, 0.55f, 0.6f, 0.65f, 0.75f, 0.8f, 0.9f, 0.95f, 1.0f})
            progress(milestone);
        // Reads the photo back from disk, so a file that is missing or cannot be decoded ends in
        // -2 instead of an avatar without a texture.
        const cv::Mat photoPixels = cv::imread(photo);
        if (photoPixels.empty())
            return -2;
        // Mesh, texture and a blendshapes folder are what a legacy avatar needs to count as
        // downloaded.
        test_support::writeFile(folder + "/model.ply", "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n");
        cv::imwrite(folder + "/model.jpg", photoPixels);
        test_support::writeFile(folder + "/blendshapes/base/mobile51/jawOpen.bin", "x");
        return 0;
    }
    std::string lastError() override { return failureText; }
    void convertAvatarToOBJ(const std::string&, const std::string& obj) override
    {
        // The comma keeps both writes under the one condition. The method returns nothing, so
        // missing files are the only sign of a failed conversion.
        if (result == 0)
            test_support::writeFile(obj, "o model\n"), test_support::writeFile(obj + ".mtl", "newmtl m\n");
    }
};

class Jobs : public KitTest {
protected:
    void SetUp() override
    {
        // This override hides the base set-up, which must be called by name or the test would have
        // no documents folder and no settings store of its own.
        KitTest::SetUp();
        library_ = std::make_shared<MadeAvatarLibrary>();
        OfflineTarnwickWrapper::sharedTarnwickWrapper().setCoreLibrary(library_);
    }
    // The wrapper is shared by the whole process, so the library would otherwise stay in place for
    // the tests that follow.
    void TearDown() override { OfflineTarnwickWrapper::sharedTarnwickWrapper().setCoreLibrary(nullptr); }

    // A plain colour, 64 wide and 96 high, with no face in it. That is enough because the made
    // library only needs a photo it can decode.
    std::shared_ptr<const ImageFrame> portrait() const
    {
        cv::Mat photo(96, 64, CV_8UC3, cv::Scalar(40, 120, 200));
        return std::make_shared<ImageFrame>(photo);
    }

    /// Runs the main queue on this thread until the task completes.
    static Result<std::shared_ptr<AvatarModel>> await(const std::shared_ptr<AvatarTask>& task,
                                                      std::vector<std::int64_t>* percents = nullptr)
    {
        // Stays empty until the completion handler runs. It ends the wait below and lets the
        // progress handler notice a report that comes too late.
        std::optional<Result<std::shared_ptr<AvatarModel>>> result;
        const auto mainThread = std::this_thread::get_id();
        task->progress([percents, mainThread, &result](const AvatarTask::TaskProgress& progress) {
                EXPECT_EQ(std::this_thread::get_id(), mainThread);
                EXPECT_FALSE(result) << "progress after the completion";
                EXPECT_EQ(progress.state, "Generation");
                if (percents)
                    percents->push_back(progress.percent);
            })
            ->completion([&result, mainThread](const Result<std::shared_ptr<AvatarModel>>& done) {
                EXPECT_EQ(std::this_thread::get_id(), mainThread);
                result = done;
            });
        EXPECT_TRUE(MainQueue::runUntil([&result] { return result.has_value(); }, 30));
        // A task that never completes becomes a failed result, so callers stop at their isSuccess
        // check and need no timeout handling of their own.
        return result.value_or(
            Result<std::shared_ptr<AvatarModel>>::failure(std::make_shared<std::runtime_error>("timed out")));
    }

    std::shared_ptr<MadeAvatarLibrary> library_;
    // This subtype leads to a PLY mesh, which is what the made library writes. With a glTF subtype
    // the generated avatar would lack its model.gltf and not count as downloaded.
    PipelineResources legacy_{{"animated_face", "vendrill/legacy_styled"}, nullptr};
};

} // namespace

TEST_F(Jobs, PortraitBecomesAStoredAvatarWithProgressOnTheMainThread)
{
    // The quotes and the non-ASCII letter show that the text reaches both parameters.txt and the
    // library byte for byte.
    const std::string description = "{\"stylization\": false, \"name\": \"Zoë\"}";
    const auto created = await(AvatarManager::createAvatar(portrait(), "Default", description, legacy_));
    ASSERT_TRUE(created.isSuccess()) << created.error()->what();
    const std::shared_ptr<AvatarModel> avatar = created.value();
    EXPECT_EQ(test_support::readFile(avatar->folder->generateURL("parameters.txt")), description);
    EXPECT_TRUE(std::filesystem::exists(avatar->photoURL));
    EXPECT_FALSE(avatar->isDownloaded());
    EXPECT_EQ(avatar->responseAvatarModel()->code.size(), 36u);

    std::vector<std::int64_t> percents;
    const auto generated = await(AvatarManager::downloadAvatar(avatar), &percents);
    ASSERT_TRUE(generated.isSuccess()) << generated.error()->what();
    // Comparing the whole list catches a percent that is lost, repeated or out of order.
    EXPECT_EQ(percents, (std::vector<std::int64_t>{10, 55, 60, 65, 75, 80, 90, 95, 100}));
    EXPECT_EQ(library_->parameters, description);
    EXPECT_EQ(library_->initCalls, library_->releaseCalls);
    EXPECT_TRUE(generated.value()->isDownloaded());
    // The texture name falls back to model.png while no model.jpg exists, so this also shows that
    // the mesh items were set up again after the generation.
    EXPECT_EQ(generated.value()->meshItem->textureFileURL, avatar->folder->generateURL("model.jpg"));

    // Another process lists it.
    const auto listed =
        test_support::run({test_support::buildPath("tests/kit_storage_client"), settings(), documents(), "list"});
    // The other process shares nothing but the two folders, so finding the code there proves the
    // record reached the disk.
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_NE(listed.output.find(avatar->responseAvatarModel()->code), std::string::npos) << listed.output;
}

// Both creations use the same photo and text, so only a fresh code for each can keep their folders
// apart. The newest record goes to the front of the list.
TEST_F(Jobs, LaterCreationComesFirstWithItsOwnFolder)
{
    const auto first = await(AvatarManager::createAvatar(portrait(), "Default", "{}", legacy_));
    const auto second = await(AvatarManager::createAvatar(portrait(), "Default", "{}", legacy_));
    ASSERT_TRUE(first.isSuccess() && second.isSuccess());
    EXPECT_NE(first.value()->folder->generateURL(), second.value()->folder->generateURL());
    const auto records = Storage::avatars();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records->front()->code, second.value()->responseAvatarModel()->code);
}

TEST_F(Jobs, FailedPhotoOrFolderStoresNothingAndLeavesNoFolder)
{
    const auto noBitmap =
        await(AvatarManager::createAvatar(std::make_shared<ImageFrame>(cv::Mat()), "Default", "{}", legacy_));
    EXPECT_FALSE(noBitmap.isSuccess());
    EXPECT_TRUE(!std::filesystem::exists(modelFolder()) || std::filesystem::is_empty(modelFolder()));

    std::filesystem::remove_all(modelFolder());
    // A plain file under the folder's name makes creating anything below it fail, even for a user
    // whom permissions would not stop.
    test_support::writeFile(modelFolder(), "a file where the model folder belongs");
    const auto noFolder = await(AvatarManager::createAvatar(portrait(), "Default", "{}", legacy_));
    EXPECT_FALSE(noFolder.isSuccess());
    // A null list, not an empty one: neither attempt got as far as storing a record.
    EXPECT_FALSE(Storage::avatars());
}

TEST_F(Jobs, CoreFailureCarriesItsCodeAndTheFinalisationSucceeds)
{
    const auto created = await(AvatarManager::createAvatar(portrait(), "Default", "{}", legacy_));
    ASSERT_TRUE(created.isSuccess());
    library_->result = -1;
    const auto failed = await(AvatarManager::downloadAvatar(created.value()));
    ASSERT_FALSE(failed.isSuccess());
    // The cast gives null for an error of another type, hence the assertion before the code is
    // read.
    const auto* error = dynamic_cast<const QEError*>(failed.error().get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), -1);
    EXPECT_STREQ(error->what(),
                 "Computing error -1: Sorry, we can't create an avatar for this photo. Please try another one.");
    EXPECT_EQ(library_->initCalls, library_->releaseCalls);

    // The library's own text of the failure is what the user reads.
    library_->result = 26;
    // A text from the library replaces the standard sentence completely, without the "Computing
    // error 26" prefix, while the code stays available through code().
    library_->failureText = "No human face was found in this photo. Please choose a photo that shows your face.";
    const auto faceless = await(AvatarManager::downloadAvatar(created.value()));
    ASSERT_FALSE(faceless.isSuccess());
    const auto* told = dynamic_cast<const QEError*>(faceless.error().get());
    ASSERT_NE(told, nullptr);
    EXPECT_EQ(told->code(), 26);
    EXPECT_EQ(std::string(told->what()), library_->failureText);

    // The library still answers 26 here, and the avatar was never generated, yet finalising it
    // succeeds.
    const auto finalized = await(AvatarManager::finalizeAvatar(created.value(), 0.5f, true));
    EXPECT_TRUE(finalized.isSuccess());
}

TEST_F(Jobs, DroppedJobStillRunsItsHandlers)
{
    std::optional<bool> done;
    {
        auto task = AvatarManager::createAvatar(portrait(), "Default", "{}", legacy_);
        // The only handle held by the test goes away at the end of this block, before the queue is
        // run, so the job and its handler must be kept alive elsewhere.
        task->completion([&done](const auto& result) { done = result.isSuccess(); });
    }
    ASSERT_TRUE(MainQueue::runUntil([&done] { return done.has_value(); }, 30));
    EXPECT_TRUE(*done);
}

TEST_F(Jobs, ExportListsNameTheTextureLastAndAFailedConversionIsReported)
{
    const auto avatar = std::make_shared<AvatarModel>(std::make_shared<ResponseAvatarModel>(
        "X1", std::nullopt, "Default", "{}", "blendshapes/base/mobile51", "head_1.2", "base/mobile"));
    const std::string folder = avatar->folder->generateURL();
    std::filesystem::create_directories(folder);
    auto urls = avatar->gltfExportURL();
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[0], folder + "/model.gltf");
    EXPECT_EQ(urls[1], folder + "/buffer.bin");
    EXPECT_EQ(urls[3], folder + "/model.png");
    // An empty model.bin is enough: its presence takes the list from four names to eight.
    test_support::writeFile(folder + "/model.bin", "");
    urls = avatar->gltfExportURL();
    ASSERT_EQ(urls.size(), 8u);
    EXPECT_EQ(urls[6], folder + "/animationsBuffer.bin");
    EXPECT_EQ(avatar->plyExportURL(), std::vector<std::string>{folder + "/model.ply"});

    // Unlike the two lists above, this call runs the converter, which writes both files while
    // `result` is still 0.
    EXPECT_EQ(avatar->objExportURL(), (std::vector<std::string>{folder + "/model.obj", folder + "/model.obj.mtl"}));
    library_->result = -1; // the converter now writes nothing: the stale files of the first export must not count
    EXPECT_THROW(avatar->objExportURL(), std::runtime_error);
}

TEST_F(Jobs, TheLinkedCoreLibraryAnswersWithoutItsResources)
{
    const auto created = await(AvatarManager::createAvatar(portrait(), "Default", "{}", legacy_));
    ASSERT_TRUE(created.isSuccess());
    OfflineTarnwickWrapper& wrapper = OfflineTarnwickWrapper::sharedTarnwickWrapper();
    wrapper.setCoreLibrary(CoreLibrary::standard());
    // This setting holds for the whole process. It is put back straight after the wait, before an
    // assertion can leave the test early.
    setBundleResourcesFolder(root_ / "empty bundle");
    const auto failed = await(AvatarManager::downloadAvatar(created.value()));
    setBundleResourcesFolder(test_support::buildPath("share/plumora"));
    ASSERT_FALSE(failed.isSuccess());
    EXPECT_EQ(dynamic_cast<const QEError&>(*failed.error()).code(), -101);
    EXPECT_FALSE(wrapper.resourcesPath());
    EXPECT_ANY_THROW(created.value()->objExportURL()); // no model to convert
}
