#include "LibraryFixture.h"

#include "library/AvatarSettings.h"
#include "library/CustomizationProvider.h"
#include "library/User.h"

#include "kit/Kit.h"
#include "kit/Records.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Geometry.h"
#include "viewer/AvatarNode.h"

#include <opencv2/imgcodecs.hpp>

using namespace plumora;
using Option = AvatarCustomizationOption;
using Mode = AvatarCustomizationMode;

namespace {

/// A textured triangle of `corners` vertices (3 or 4) as a binary PLY.
std::string plyMesh(int corners)
{
    // The header must agree with the bytes appended below: three floats for a vertex, and for a
    // face a counted list of indices followed by a counted list of texture coordinates.
    std::string out = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(corners) +
                      "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                      std::to_string(corners - 2) +
                      "\nproperty list uchar int vertex_indices\nproperty list uchar float texcoord\nend_header\n";
    const float positions[4][3] = {{0, 0, 0}, {0.01f, 0, 0}, {0.01f, 0.01f, 0}, {0, 0.01f, 0}};
    for (int v = 0; v < corners; ++v)
        out.append(reinterpret_cast<const char*>(positions[v]), 12);
    // The faces fan out from vertex 0: three corners give the face 0, 1, 2, and four add 0, 2, 3.
    // The differing vertex counts let a test tell two meshes apart.
    for (int f = 0; f + 2 < corners; ++f) {
        const std::uint8_t three = 3, six = 6;
        const std::int32_t index[3] = {0, f + 1, f + 2};
        const float uv[6] = {0, 0, 1, 0, 1, 1};
        // The fields are appended one by one, as a struct could contain padding that the format
        // does not allow. One face takes 1 + 12 + 1 + 24 = 38 bytes.
        out.append(reinterpret_cast<const char*>(&three), 1);
        out.append(reinterpret_cast<const char*>(index), 12);
        out.append(reinterpret_cast<const char*>(&six), 1);
        out.append(reinterpret_cast<const char*>(uv), 24);
    }
    return out;
}

void writePicture(const std::filesystem::path& path)
{
    // The folder has to exist first, since imwrite does not create one.
    std::filesystem::create_directories(path.parent_path());
    cv::imwrite(path.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(40, 80, 160)));
}

/// Records what the provider shows.
class RecordingViewer : public SCN3DAvatarViewer {
public:
    RecordingViewer() : SCN3DAvatarViewer({0, 0, 720, 480}) {}
    // Ids are kept in call order with repeats, so a test can see how often a background was shown
    // as well as which one.
    void setAvatarBackgroundId(const std::string& id) override { shownIDs.push_back(id); }
    void setAvatarBackgroundColor(std::optional<scene::Vec4> colour) override { shownColour = colour; }
    // Past the 3D viewer's own, which would add the node to a scene this viewer never draws.
    void setAvatarNode(const std::shared_ptr<AvatarNode>& node) override
    {
        SCNAvatarViewer::setAvatarNode(node); // NOLINT(bugprone-parent-virtual-call)
    }
    std::vector<std::string> shownIDs;
    std::optional<scene::Vec4> shownColour;
};

/// A haircut download that reports when the test says so.
class HeldDownload : public kit::HaircutTask {
public:
    // Takes whole percent, so 37 appears in the row as 0.37.
    void report(std::int64_t percent) { reportProgress({"Download", percent}); }
    // Ends the download with a success. The haircut's files should be on disk by then if the test
    // expects them to count as downloaded.
    void finish(std::shared_ptr<kit::HaircutModel> haircut)
    {
        complete(kit::Result<std::shared_ptr<kit::HaircutModel>>::success(std::move(haircut)));
    }
};

// Collects the options the provider asks to have shown, in order, so that a test can compare the
// whole sequence.
struct Delegate : AvatarCustomizationProviderDelegate {
    std::vector<Option> shown;
    void showDrawer(Option option) override { shown.push_back(option); }
};

/// An imported avatar that carries accessories and haircuts: meshes of glasses and a mask in its folder, their
/// textures in the application's resources, and haircut records with their files.
class Customization : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        // The real resources folder is remembered before it is replaced: the shader is copied from
        // it below, and the setting is global, so TearDown must put it back for later tests.
        original_ = kit::bundleResourcesFolder();
        kit::setBundleResourcesFolder(root_ / "bundle");
        // These three names match the default meshes of an imported avatar; an accessory needs its
        // mesh in the avatar's folder and its texture here.
        for (const char* name : {"glasses_00", "glasses_05", "surgical_mask_00"})
            writePicture(folder() / "bundle" / name / (std::string(name) + "_base.png"));
        std::filesystem::copy_file(original_ + "/glasses_shader.shader", root_ / "bundle/glasses_shader.shader");
    }
    void TearDown() override { kit::setBundleResourcesFolder(original_); }

    std::filesystem::path folder() const { return root_.path(); }
    std::string original_;

    std::shared_ptr<kit::AvatarModel> imported(const std::string& code, const char* pipeline = "animated_face",
                                               std::vector<const char*> meshes = {"glasses_00", "glasses_05",
                                                                                  "surgical_mask_00"})
    {
        // The meshes are in place before the model is returned, so a provider created from it
        // finds them. An empty list gives an avatar without accessories.
        auto model = avatar(code, pipeline);
        for (const char* mesh : meshes)
            test_support::writeFile(model->folder->generateURL(std::string(mesh) + ".ply"), plyMesh(3));
        return model;
    }

    /// Stores haircut records for the avatar; those named in `onDisk` get their files.
    void storeHaircuts(const kit::AvatarModel& model, const std::vector<std::string>& names,
                       const std::vector<std::string>& onDisk)
    {
        // The avatar's code appears both in the key of the stored records and in the address
        // inside each one, so the two must agree.
        const std::string code = model.responseAvatarModel()->code;
        kit::HaircutRecords records;
        for (const std::string& name : names) {
            records.push_back(std::make_shared<kit::ResponseAvatarHaircutModel>(
                name, std::nullopt, std::string("http://service/") + name + ".png", std::nullopt, std::nullopt,
                std::string("http://service/avatars/") + code, std::nullopt, std::nullopt));
        }
        kit::customUserDefaults().setData("vendrill_avatar_id_" + code + "_haircuts", kit::archive::encode(records));
        // The first name on disk gets a mesh of three vertices and the rest get four, which makes
        // the haircut on the node recognisable by its count.
        for (const std::string& name : onDisk)
            haircutFiles(model, name, name == onDisk.front() ? 3 : 4);
    }

    void haircutFiles(const kit::AvatarModel& model, const std::string& name, int corners)
    {
        // A haircut's mesh is written twice, to the folder shared by all avatars and to the
        // avatar's own; the texture and preview go to the shared one.
        const auto shared = folder() / "Documents" / "haircuts" / name;
        test_support::writeFile((shared / (name + ".ply")).string(), plyMesh(corners));
        writePicture(shared / "texture.png");
        writePicture(shared / "preview.png");
        test_support::writeFile(model.folder->generateURL(name + ".ply"), plyMesh(corners));
    }

    static std::vector<std::string> ids(const std::vector<CustomizationItem>& items)
    {
        std::vector<std::string> result;
        for (const auto& item : items)
            result.push_back(item.id());
        return result;
    }

    static size_t hairVertices(const AvatarNode& node)
    {
        // Zero stands for no hair, whether the node or its geometry is absent, so it cannot be
        // confused with the meshes of three or four vertices.
        return node.hairNode && node.hairNode->geometry ? node.hairNode->geometry->vertexCount() : 0;
    }
};

TEST_F(Customization, OptionsFollowPipelineAccessoriesAndEyeStyle)
{
    const auto face = AvatarCustomizationProvider::create(imported("OPT-FACE"));
    EXPECT_EQ(face->standardOptions(), (std::vector<Option>{Option::emotion, Option::mask, Option::glasses,
                                                            Option::hair, Option::background, Option::liveRecord}));
    EXPECT_EQ(face->arOptions(), (std::vector<Option>{Option::emotion, Option::mask, Option::glasses, Option::hair}));
    // The plugin row leaves out emotion, mask and hair, though this avatar has the meshes for a
    // mask.
    EXPECT_EQ(face->pluginOptions(), (std::vector<Option>{Option::glasses, Option::background, Option::liveRecord}));

    // A head without accessory meshes loses the glasses and mask tiles and gains those for eyes
    // and lips.
    auto headModel = imported("OPT-HEAD", "head_1.2", {});
    const auto head = AvatarCustomizationProvider::create(headModel);
    EXPECT_EQ(head->standardOptions(), (std::vector<Option>{Option::emotion, Option::eye, Option::eyeSclera,
                                                            Option::lips, Option::background, Option::liveRecord}));
    EXPECT_EQ(head->pluginOptions(), (std::vector<Option>{Option::background, Option::liveRecord}));
    // The provider already exists when the style changes, so its options must be worked out from
    // the stored settings at each call. Turning the style off drops both eye tiles.
    AvatarSettings(*headModel).setEyeStyle(false);
    EXPECT_EQ(head->standardOptions(),
              (std::vector<Option>{Option::emotion, Option::lips, Option::background, Option::liveRecord}));
    head->setMode(Mode::iMessage);
    EXPECT_EQ(head->options(), std::vector<Option>{Option::emotion});

    auto viewer = std::make_shared<RecordingViewer>();
    head->setViewer(viewer);
    // The provider is in the iMessage mode here, so each pass is a real change of mode and has to
    // pass new gestures to the viewer.
    for (const auto& [mode, gestures] : {std::pair{Mode::plugin, AvatarViewerGestures::none},
                                         {Mode::standard, AvatarViewerGestures::rotate},
                                         {Mode::ar, AvatarViewerGestures::all}}) {
        head->setMode(mode);
        EXPECT_EQ(viewer->allowedGestures, gestures);
    }
    EXPECT_EQ(viewer->avatarNode(), head->avatarNode());
}

TEST_F(Customization, GlassesAndMaskGoOnTheHeadAndAreStored)
{
    auto model = imported("ACC-1");
    const auto provider = AvatarCustomizationProvider::create(model);
    // A reference into the provider's node, so the provider must outlive its uses. Wearing an
    // accessory shows as its node having the head as parent, and taking it off as having none.
    AvatarNode& node = *provider->avatarNode();
    EXPECT_EQ(node.glassesNode->parent(), nullptr) << "the stored default, glasses_02, has no mesh here";

    // The row holds what the avatar can wear, in catalogue order; the default choice is not among them.
    const auto glasses = provider->customizationItemManager(Option::glasses);
    EXPECT_EQ(ids(glasses->items()), (std::vector<std::string>{"no_glasses", "glasses_00", "glasses_05"}));
    // The selected id is the stored choice even when no tile carries it, so code that looks it up
    // among the items must cope with finding nothing.
    EXPECT_EQ(glasses->selectedItemID(), "glasses_02");
    EXPECT_TRUE(glasses->hasColors());
    EXPECT_EQ(glasses->itemColor_, QColor(62, 58, 58));

    provider->optionSelected(Option::glasses);
    glasses->selectItem("glasses_05");
    // A selection has two effects, checked one after the other: the id is stored and the node is
    // attached to the head.
    EXPECT_EQ(AvatarSettings(*model).glassesID(), "glasses_05");
    EXPECT_EQ(node.glassesNode->parent(), node.headNode.get());
    EXPECT_FALSE(node.glassesNode->geometry->firstMaterial()->shaderModifier.empty()) << "glasses shader";
    glasses->selectItem("no_glasses");
    EXPECT_EQ(node.glassesNode->parent(), nullptr);
    // The stored id must stay at the previous choice, so a refused id is turned away before
    // anything is saved.
    glasses->selectItem("../glasses_05");
    EXPECT_EQ(AvatarSettings(*model).glassesID(), "no_glasses") << "an id that leaves its folder is refused";

    // The mask tile alternates; a fresh provider puts the stored choices on again.
    provider->optionSelected(Option::mask);
    EXPECT_EQ(AvatarSettings(*model).maskID(), "surgical_mask_00");
    EXPECT_EQ(node.maskNode->parent(), node.headNode.get());
    provider->optionSelected(Option::mask);
    // Taking the mask off stores an id of its own rather than removing the entry.
    EXPECT_EQ(AvatarSettings(*model).maskID(), "no_mask");
    EXPECT_EQ(node.maskNode->parent(), nullptr);
    // The third press puts the mask on again, so that both a mask and glasses are stored when the
    // second provider is created.
    provider->optionSelected(Option::mask);
    glasses->selectItem("glasses_00");
    const auto again = AvatarCustomizationProvider::create(model);
    EXPECT_EQ(again->avatarNode()->glassesNode->parent(), again->avatarNode()->headNode.get());
    EXPECT_EQ(again->avatarNode()->maskNode->parent(), again->avatarNode()->headNode.get());
}

TEST_F(Customization, HaircutsAreListedChosenAndDownloadedOnlyOnceTheirRowExists)
{
    auto model = imported("HAIR-1");
    // Three haircuts are recorded but "bob" alone has files, with a mesh of three vertices. That
    // count identifies it in the checks below.
    storeHaircuts(*model, {"short", "long", "bob"}, {"bob"});
    const auto provider = AvatarCustomizationProvider::create(model);
    ASSERT_TRUE(provider->hairsData() && provider->customizationHairsData());
    // Item ids join the avatar's code and the haircut's name with a slash, and keep the order of
    // the records.
    EXPECT_EQ(ids(*provider->customizationHairsData()),
              (std::vector<std::string>{"HAIR-1/short", "HAIR-1/long", "HAIR-1/bob"}));
    // The preview path is given for "short" although nothing has been written there yet.
    EXPECT_EQ(provider->customizationHairsData()->front().imageURL(),
              (folder() / "Documents" / "haircuts" / "short" / "preview.png").string());
    EXPECT_FALSE(provider->customizationHairsData()->front().progress().isDownloaded);
    EXPECT_TRUE(provider->customizationHairsData()->back().progress().isDownloaded);

    std::vector<std::shared_ptr<HeldDownload>> downloads;
    // Replaces the real download and keeps each task, so the test can count the requests and
    // finish them later. The lambda refers to a local list, which must live as long as the
    // provider may call it.
    provider->downloadHaircut = [&](const std::shared_ptr<kit::HaircutModel>&) {
        downloads.push_back(std::make_shared<HeldDownload>());
        return downloads.back();
    };
    AvatarNode& node = *provider->avatarNode();
    provider->setHaircut("HAIR-1/short", true);
    // The choice is stored even though no download can start before the row exists.
    EXPECT_EQ(AvatarSettings(*model).haircutID(), "HAIR-1/short");
    EXPECT_TRUE(downloads.empty()) << "no hair row yet";

    provider->optionSelected(Option::hair);
    const auto hair = provider->customizationItemManager(Option::hair);
    EXPECT_EQ(hair->selectedItemID(), "HAIR-1/short");
    // Choosing the same haircut again now starts its download, even though it is already the
    // stored one.
    hair->selectItem("HAIR-1/short");
    ASSERT_EQ(downloads.size(), 1u);
    downloads[0]->report(37);
    EXPECT_FLOAT_EQ(hair->items().front().progress().percent.value_or(0), 0.37f);

    // Another haircut chosen meanwhile stays on the node when the first arrives.
    hair->selectItem("HAIR-1/bob");
    // "bob" is on disk, so it goes on at once while the download of "short" is still running.
    EXPECT_EQ(hairVertices(node), 3u);
    // The new mesh has four vertices. Had the late arrival replaced the chosen haircut, the count
    // on the node would change from 3 to 4.
    haircutFiles(*model, "short", 4);
    downloads[0]->finish(provider->hairsData()->front());
    EXPECT_EQ(hairVertices(node), 3u);
    // The row still records the arrival: the tile turns to downloaded with full progress,
    // independent of what the node wears.
    EXPECT_TRUE(hair->items().front().progress().isDownloaded);
    EXPECT_FLOAT_EQ(hair->items().front().progress().percent.value_or(0), 1.0f);

    // Unknown ids are stored and change nothing.
    hair->selectItem("HAIR-1/none");
    EXPECT_EQ(AvatarSettings(*model).haircutID(), "HAIR-1/none");
    EXPECT_EQ(hairVertices(node), 3u);

    // An avatar without stored haircuts has an empty row.
    const auto plain = AvatarCustomizationProvider::create(imported("HAIR-2"));
    // Missing records give no haircut list at all, while the row itself exists and is empty;
    // callers have to allow for both forms.
    EXPECT_FALSE(plain->hairsData());
    EXPECT_TRUE(plain->customizationItemManager(Option::hair)->items().empty());
}

TEST_F(Customization, EmotionRowsAndManagersAreKeptAndRefreshed)
{
    const auto bones = AvatarCustomizationProvider::create(avatar("EMO-1", "head_1.2", "vendrill/mobile_with_bones"));
    const auto rows = bones->items(Option::emotion);
    // The bones avatar has 14 emotions followed by 7 emoji ones, so index 14 is where the second
    // group begins. An avatar without bones gets 7 rows.
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows.front().id(), "kiss");
    EXPECT_EQ(rows[14].id(), emojiEmotionItems().front().id());
    auto model = avatar("EMO-2");
    const auto plain = AvatarCustomizationProvider::create(model);
    EXPECT_EQ(plain->items(Option::emotion).size(), 7u);
    EXPECT_EQ(plain->animationManager()->currentAnimation, "kiss");

    const auto first = plain->customizationItemManager(Option::emotion);
    EXPECT_EQ(first->selectedItemID(), "kiss");
    // The emotion is written past the provider. Asking for the row again must return the same
    // object, now with "sorrow" selected, so views holding it stay valid.
    AvatarSettings(*model).setEmotionID("sorrow");
    EXPECT_EQ(plain->customizationItemManager(Option::emotion), first);
    EXPECT_EQ(first->selectedItemID(), "sorrow");
    EXPECT_EQ(plain->itemManager(Option::lips)->items().size(), 0u);
    // The expected colour is what the beard row offers when the test has stored none.
    EXPECT_EQ(plain->customizationItemManager(Option::beard)->itemColor_, QColor(214, 194, 63));
}

TEST_F(Customization, TilesRecordOptionsAndAskTheDrawer)
{
    const auto provider = AvatarCustomizationProvider::create(avatar("TILE-1"));
    provider->optionSelected(Option::lips);
    EXPECT_EQ(provider->currentConfigurationOption, Option::lips);
    // Lips become the current option but leave the item option at background, whereas glasses
    // change both. The two fields therefore differ after some tiles.
    EXPECT_EQ(provider->itemConfigurationOption, Option::background);
    provider->optionSelected(Option::glasses);
    EXPECT_EQ(provider->currentConfigurationOption, Option::glasses);
    EXPECT_EQ(provider->itemConfigurationOption, Option::glasses);
    auto delegate = std::make_shared<Delegate>();
    // The delegate is set after two tiles were pressed, so its list holds the emotion alone.
    provider->coordinator = delegate;
    provider->optionSelected(Option::emotion);
    EXPECT_EQ(delegate->shown, std::vector<Option>{Option::emotion});
    const bool before = SettingsManager::faceARMode();
    provider->optionSelected(Option::liveRecord);
    // Live recording is a switch: it flips the shared mode and leaves the current option at
    // emotion. Comparing with the earlier value keeps the check independent of where the mode
    // started.
    EXPECT_EQ(SettingsManager::faceARMode(), !before);
    EXPECT_EQ(provider->currentConfigurationOption, Option::emotion);
}

/// The avatar's background provider in the call's mode, whose random choices are `picks`, in turn.
std::shared_ptr<AvatarCustomizationProvider> pickingProvider(const std::shared_ptr<kit::AvatarModel>& model,
                                                             const std::shared_ptr<RecordingViewer>& viewer,
                                                             std::vector<size_t> picks)
{
    const auto provider = AvatarCustomizationProvider::create(model);
    // The picks are moved into the lambda, which is mutable because each call uses up the first
    // one. A call beyond the list fails the test and then returns 0.
    provider->randomIndex = [picks = std::move(picks)](size_t count) mutable {
        EXPECT_FALSE(picks.empty()) << "more random choices than expected";
        const size_t pick = picks.empty() ? 0 : picks.front();
        if (!picks.empty())
            picks.erase(picks.begin());
        // The pick has to be a valid index for the number of choices the provider offers at that
        // moment.
        EXPECT_LT(pick, count);
        return pick;
    };
    // Attaching the viewer and setting the mode together show one background. The first test using
    // this helper relies on that: it expects "bg4" once from here and once from its own call.
    provider->setViewer(viewer);
    provider->setMode(Mode::plugin);
    return provider;
}

TEST_F(Customization, BackgroundsRandomWhenNothingStored)
{
    auto model = avatar("BG-1");
    auto viewer = std::make_shared<RecordingViewer>();
    // Pick 3 is an index from zero, so it selects the fourth background, "bg4". The choice is
    // stored, and the next apply reuses it: a second random choice would find no pick left and
    // fail.
    const auto provider = pickingProvider(model, viewer, {3});
    EXPECT_EQ(AvatarSettings(*model).backgroundID(), "bg4");
    provider->applyBackground();
    EXPECT_EQ(viewer->shownIDs, (std::vector<std::string>{"bg4", "bg4"}));
}

TEST_F(Customization, AStoredBackgroundColourShowsAsItIsUntilAPictureIsChosen)
{
    auto viewer = std::make_shared<RecordingViewer>();
    // A stored colour without a picture is shown as it is.
    auto coloured = avatar("BG-2");
    AvatarSettings(*coloured).setBackgroundColor(RGBColor{0.5, 0.25, 0, 1});
    // No random function is replaced here, because a stored colour must prevent a random picture
    // from being chosen. The missing background id below confirms it.
    const auto colourProvider = AvatarCustomizationProvider::create(coloured);
    colourProvider->setViewer(viewer);
    colourProvider->applyBackground();
    EXPECT_FALSE(AvatarSettings(*coloured).backgroundID());
    ASSERT_TRUE(viewer->shownColour);
    // The stored green of 0.25 arrives as the second component of the viewer's vector.
    EXPECT_FLOAT_EQ(viewer->shownColour->y, 0.25f);

    // Choosing a built-in picture clears the colour.
    const auto row = colourProvider->customizationItemManager(Option::background);
    EXPECT_EQ(row->itemColor_, QColor::fromRgbF(0.5f, 0.25f, 0));
    row->selectItem("bg1");
    EXPECT_EQ(AvatarSettings(*coloured).backgroundID(), "bg1");
    // Picture and colour exclude each other: with "bg1" chosen the stored colour reads as none, so
    // it cannot come back on the next apply.
    EXPECT_FALSE(AvatarSettings(*coloured).backgroundColor());
    EXPECT_EQ(viewer->shownIDs.back(), "bg1");
}

TEST_F(Customization, OwnBackgroundsFirstRemovalAndFailedAdds)
{
    auto model = avatar("BG-1");
    auto viewer = std::make_shared<RecordingViewer>();
    // The first pick is used up while the helper sets the provider up; the second, 0, is kept for
    // the removal of the selected picture.
    const auto provider = pickingProvider(model, viewer, {3, 0});

    // The user's own pictures come first, the last added first.
    auto user = std::make_shared<User>(
        std::make_shared<kit::ResponseUserModel>(std::nullopt, "bg@example.com", std::nullopt, std::nullopt));
    // The current user is shared state, set before the row is created so that the pictures belong
    // to this user and cleared again at the end.
    SettingsManager::setCurrentUser(user);
    const cv::Mat picture(60, 90, CV_8UC3, cv::Scalar(0, 120, 240));
    // Each call stores the same picture under a new id, so equal content still counts as separate
    // backgrounds.
    const auto a = *user->addBackground(picture), b = *user->addBackground(picture);
    const auto backgrounds = provider->customizationItemManager(Option::background);
    backgrounds->handleDroppedImage(picture); // the current option is the background row's
    // The list appends, so its last id is the dropped picture. The row shows it first and selects
    // it.
    const std::string c = user->backgroundIDs().back();
    EXPECT_EQ(backgrounds->selectedItemID(), c);
    std::vector<std::string> expected{c, b, a};
    for (const auto& item : backgroundItems())
        expected.push_back(item.id());
    EXPECT_EQ(ids(backgrounds->items()), expected);
    EXPECT_TRUE(backgrounds->items().front().canBeRemoved());
    // Three own pictures fill indices 0 to 2, so index 3 is the first built-in background, which
    // cannot be removed.
    EXPECT_FALSE(backgrounds->items()[3].canBeRemoved());

    // Removing one that is not selected keeps the selection; removing the selected one picks another at random.
    backgrounds->removeItemPressed(b);
    EXPECT_EQ(backgrounds->selectedItemID(), c);
    backgrounds->removeItemPressed(c);
    // With b and c gone, a leads the row, and pick 0 lands on it.
    EXPECT_EQ(backgrounds->selectedItemID(), a) << "the first of the remaining entries was picked";
    EXPECT_EQ(AvatarSettings(*model).backgroundID(), a);
    // One own picture and ten built-in ones remain.
    EXPECT_EQ(ids(backgrounds->items()).size(), 11u);

    // A picture that cannot be kept adds nothing and keeps the selection.
    std::filesystem::remove_all(backgroundsFolderURL());
    // A plain file at the folder's path makes creating the folder and writing into it fail, on any
    // system and without changing permissions.
    test_support::writeFile(backgroundsFolderURL(), "a file where the folder should be");
    backgrounds->handleDroppedImage(picture);
    // The count stays at one: an id is listed after its files have been written, so a failed write
    // leaves no entry.
    EXPECT_EQ(user->backgroundIDs().size(), 1u);
    EXPECT_EQ(backgrounds->selectedItemID(), a);

    // The action opens the file chooser; a cancelled one or a file that is no picture changes nothing.
    std::optional<std::string> chosen;
    // The chooser returns the variable by reference, so its state at each action decides the
    // answer: none stands for a cancelled dialog, then comes a path to a file holding plain text.
    provider->openImageFile = [&] { return chosen; };
    backgrounds->performAction();
    chosen = root_ / "not-a-picture.png";
    test_support::writeFile(*chosen, "text");
    backgrounds->performAction();
    EXPECT_EQ(user->backgroundIDs().size(), 1u);

    // Drops and removals in another row do nothing.
    provider->optionSelected(Option::emotion);
    // The blocking file goes away first. Otherwise the drop would fail for that reason, and the
    // check would not show that it was ignored because of the row.
    std::filesystem::remove(backgroundsFolderURL());
    backgrounds->handleDroppedImage(picture);
    // The picture a is still listed, so the unchanged count shows that the removal was ignored as
    // well.
    backgrounds->removeItemPressed(a);
    EXPECT_EQ(user->backgroundIDs().size(), 1u);
    // Leaves no user behind for the tests that run after this one.
    SettingsManager::setCurrentUser(nullptr);
}

TEST_F(Customization, HandlersDoNothingOnceTheProviderIsGone)
{
    auto provider = AvatarCustomizationProvider::create(avatar("GONE-1"));
    const auto row = provider->customizationItemManager(Option::background);
    // The row is held on its own and outlives the provider, so its handlers must notice that the
    // provider is gone before they use it.
    provider.reset();
    row->selectItem("bg2");
    row->performAction();
    row->removeItemPressed("bg2");
    // The row keeps track of its selection itself, so the new id shows although no provider is
    // left to store it.
    EXPECT_EQ(row->selectedItemID(), "bg2");
}

} // namespace
