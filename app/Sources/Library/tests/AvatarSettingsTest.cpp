/*
 * Checks how an avatar's settings are read, stored and predicted, and how the catalogues and
 * customization items behave. The settings tests write values through the shared defaults or put a
 * model information file in the avatar's folder, then read them back through the settings object.
 * The tests of colours, catalogues and items need no avatar and run without the fixture.
 */
#include "LibraryFixture.h"

#include "library/AvatarSettings.h"
#include "library/ColorArchive.h"
#include "library/Customization.h"

#include <cmath>

using namespace plumora;

namespace {

class AvatarSettingsTest : public LibraryTest {};

void expectColor(const RGBColor& actual, double r, double g, double b)
{
    // The channels may differ by rounding, since many expected values are fractions of 255; alpha
    // must be fully opaque.
    EXPECT_NEAR(actual.red, r, 1e-6);
    EXPECT_NEAR(actual.green, g, 1e-6);
    EXPECT_NEAR(actual.blue, b, 1e-6);
    EXPECT_DOUBLE_EQ(actual.alpha, 1);
}

TEST_F(AvatarSettingsTest, FreshAvatarReadsDefaultsAndPredictedFallbacks)
{
    // Nothing has been stored for this avatar and no model information has been written by the
    // test, so the values below are the fallbacks.
    const auto model = avatar("A1");
    const AvatarSettings settings(*model);
    EXPECT_EQ(settings.emotionID(), "kiss");
    EXPECT_EQ(settings.eyeTextureID(), "eyes");
    EXPECT_EQ(settings.glassesID(), "glasses_02");
    EXPECT_TRUE(settings.eyeStyle());
    EXPECT_FALSE(settings.holidayMode());
    EXPECT_FALSE(settings.maskID() || settings.backgroundID() || settings.backgroundColor() ||
                 settings.glassesColor() || settings.feedbackRating() || settings.haircutID());
    EXPECT_TRUE(settings.customStickerPackNames().empty());
    expectColor(settings.eyeColor(), 194 / 255.0, 156 / 255.0, 32 / 255.0);
    expectColor(settings.scleraColor(), 0.6, 0.6, 0.6);
    expectColor(settings.lipsColor(), 155 / 255.0, 12 / 255.0, 21 / 255.0);
    expectColor(settings.hairColor(), 40 / 255.0, 40 / 255.0, 40 / 255.0);
    EXPECT_TRUE(settings.predictedGender());
    // An avatar made with the fixture's default pipeline uses its plain folder as the motion
    // capture location; the bones pipeline further down expects a subfolder instead.
    EXPECT_EQ(settings.motionCaptureURL(), model->folder->generateURL());

    // A value of another type reads as missing.
    SettingsManager::sharedDefaults().set("A1_emotionID", 3.0);
    EXPECT_EQ(settings.emotionID(), "kiss");
}

TEST_F(AvatarSettingsTest, NoneRemovesTextButKeepsAColourKeyAndOnlySomeSettersMarkStickersOld)
{
    const auto model = avatar("A2");
    AvatarSettings settings(*model);
    // Keys are the avatar's code, an underscore and the setting's name, which lets the test look
    // at the stored entry behind the settings object.
    auto& suite = SettingsManager::sharedDefaults();
    settings.setGlassesID(std::string("glasses_05"));
    EXPECT_EQ(settings.glassesID(), "glasses_05");
    // Storing none brings the default back rather than an absent value: "glasses_05" gives way to
    // "glasses_02".
    settings.setGlassesID(std::nullopt);
    EXPECT_EQ(settings.glassesID(), "glasses_02");
    settings.setGlassesColor(RGBColor{1, 0, 0, 1});
    settings.setGlassesColor(std::nullopt);
    // Clearing a colour leaves an entry under its key, yet that entry must read as no colour.
    // Checking the key alone would therefore mistake a cleared colour for a chosen one.
    EXPECT_TRUE(suite.data("A2_glassesColor"));
    EXPECT_FALSE(settings.glassesColor());

    // The order matters: the loop below takes the first three entries as the setters that mark
    // stickers as old.
    const std::pair<const char*, std::function<void()>> setters[] = {
        {"eye colour",
         [&] {
             settings.setEyeColor({0.1, 0.2, 0.3, 1});
         }},
        {"mask", [&] { settings.setMaskID(std::string("mask_1")); }},
        {"holiday", [&] { settings.setHolidayMode(true); }},
        {"hair colour",
         [&] {
             settings.setHairColor({0.1, 0.2, 0.3, 1});
         }},
        {"haircut", [&] { settings.setHaircutID(std::string("short")); }},
        {"emotion", [&] { settings.setEmotionID(std::string("smile")); }},
        {"eye style", [&] { settings.setEyeStyle(false); }},
        {"background", [&] { settings.setBackgroundID(std::string("bg3")); }},
    };
    for (std::size_t i = 0; i < std::size(setters); ++i) {
        // The mark is removed before each setter, otherwise the one left by "eye colour" would
        // make all later entries look as if they had set it.
        suite.remove("A2_stickerVersion");
        setters[i].second();
        EXPECT_EQ(suite.string("A2_stickerVersion").has_value(), i < 3) << setters[i].first;
    }
    expectColor(settings.eyeColor(), 0.1, 0.2, 0.3);
    EXPECT_EQ(settings.haircutID(), "short");
    EXPECT_FALSE(settings.eyeStyle());
}

TEST_F(AvatarSettingsTest, ModelInformationGivesThePredictions)
{
    const auto model = avatar("A3", "animated_face", "vendrill/mobile_with_bones");
    // The lips entry leaves out blue on purpose, to show that a missing channel reads as 128 while
    // red and green keep their values.
    test_support::writeFile(model->modelInfoFileURL, R"({"gender": "female", "gender_confidence": 0.75,
        "haircut_name": "bob", "eye_iris_color": {"red": 77, "green": 38, "blue": 0},
        "eye_sclera_color": {"red": 204, "green": 204, "blue": 204}, "lips_color": {"red": 200, "green": 100},
        "hair_color": {"red": 10, "green": 20, "blue": 30}})");
    const AvatarSettings settings(*model);
    const HSB eye = toHSB(settings.predictedEyeColor());
    EXPECT_NEAR(eye.brightness, 0.5, 1e-6); // 77/255 is raised
    // Raising the brightness must not shift the colour: the hue still equals that of the unraised
    // 77, 38, 0.
    EXPECT_NEAR(eye.hue, toHSB({77 / 255.0, 38 / 255.0, 0, 1}).hue, 1e-6);
    // The file gives 204 of 255, a brightness of 0.8, and the prediction lifts it to 0.9.
    EXPECT_NEAR(toHSB(settings.predictedScleraColor()).brightness, 0.9, 1e-6);
    expectColor(settings.predictedLipsColor(), 200 / 255.0, 100 / 255.0, 128 / 255.0);
    expectColor(settings.predictedHairColor(), 10 / 255.0, 20 / 255.0, 30 / 255.0);
    EXPECT_FALSE(settings.predictedGender());
    EXPECT_FLOAT_EQ(settings.predictedGenderConfidence(), 0.75f);
    // With no haircut stored, the predicted name stands in for the choice.
    EXPECT_EQ(settings.haircutID(), "bob");
    EXPECT_FALSE(settings.isHead());
    EXPECT_TRUE(settings.useSkeletonAnimations());
    EXPECT_EQ(settings.motionCaptureURL(), model->folder->generateURL("motion_capture"));

    // The file is replaced under a living settings object. Its predictions must follow, going back
    // to the fallbacks because the text is not valid JSON.
    test_support::writeFile(model->modelInfoFileURL, "{ not json");
    expectColor(settings.predictedEyeColor(), 194 / 255.0, 156 / 255.0, 32 / 255.0);
    EXPECT_TRUE(settings.predictedGender());
}

TEST_F(AvatarSettingsTest, ContentNeedsItsMeshAndUnsafeIdsAreRefused)
{
    const auto model = avatar("A4");
    const AvatarSettings settings(*model);
    test_support::writeFile(model->folder->generateURL("glasses_03.ply"), "ply");
    // A mesh does exist under this name in the models folder, so the refusal of "../outside" has
    // to come from the id and not from an absent file.
    test_support::writeFile(root_ / "Documents/models/outside.ply", "ply");
    // The entry for wearing nothing needs no mesh, unlike the others.
    EXPECT_TRUE(settings.canAddContent("no_glasses"));
    EXPECT_TRUE(settings.canAddContent("glasses_03"));
    EXPECT_FALSE(settings.canAddContent("glasses_02"));
    EXPECT_FALSE(settings.canAddContent("../outside"));

    std::vector<std::string> offered;
    // The same check used as a filter over the catalogue: of its 17 entries two pass, and they
    // keep the catalogue's order.
    for (const auto& item : glassesItems())
        if (settings.canAddContent(item.id()))
            offered.push_back(item.id());
    EXPECT_EQ(offered, (std::vector<std::string>{"no_glasses", "glasses_03"}));
}

TEST(ColorArchive, RoundTripsAndRefusesOtherBytes)
{
    const RGBColor color{0.25, 0.5, 0.75, 1};
    const auto back = unarchiveColor(archiveColor(color));
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(back->green, 0.5);
    // Among the refused texts are one with two numbers, one with five and one with the right count
    // but another leading word.
    for (const char* bytes : {"$null", "", "rgba 1 2", "rgba 1 2 3 4 5", "rgbx 1 2 3 4"})
        EXPECT_FALSE(unarchiveColor(bytes)) << bytes;
    // Black and white are included because they have no saturation and so no meaningful hue; the
    // way through HSB must still return them.
    for (unsigned hex : {0xEA6E22u, 0x000000u, 0xFFFFFFu}) {
        const RGBColor c = colorFromHex(hex);
        const RGBColor round = fromHSB(toHSB(c));
        EXPECT_NEAR(round.red, c.red, 1e-9);
        EXPECT_NEAR(round.green, c.green, 1e-9);
        EXPECT_NEAR(round.blue, c.blue, 1e-9);
    }
}

TEST(Catalogues, HoldTheirEntriesInOrder)
{
    const auto& glasses = glassesItems();
    ASSERT_EQ(glasses.size(), 17u);
    EXPECT_EQ(glasses[0].id(), "no_glasses");
    EXPECT_EQ(glasses[0].title(), "No Glasses");
    EXPECT_EQ(glasses[1].title(), "Glasses 0");
    EXPECT_EQ(glasses[1].id(), "glasses_00");
    // The entry for no glasses takes index 0, which puts every numbered pair one place later:
    // "glasses_02" is at 3 and "Glasses 15" at 16.
    EXPECT_EQ(glasses[3].id(), "glasses_02");
    EXPECT_EQ(glasses[16].title(), "Glasses 15");
    EXPECT_EQ(glasses[16].image(), "glasses15");
    ASSERT_EQ(backgroundItems().size(), 10u);
    // Background ids count from one, so index 9 holds "bg10".
    EXPECT_EQ(backgroundItems()[9].id(), "bg10");
    EXPECT_EQ(backgroundItems()[9].image(), "preview_bg_10");
    EXPECT_TRUE(eyeItems().empty());
    EXPECT_EQ(emotionItems().size(), 14u);
    EXPECT_EQ(emotionItems()[3].image(), "lunaticEmotionIcon"); // "crazy"
    EXPECT_EQ(emojiEmotionItems()[0].emoji(), "\U0001F642");

    // The two digit strings mark the boundary: ten characters make a background that stays, eleven
    // one that may be removed.
    for (const auto& [id, removable] : {std::pair{"bg10", false}, {"0123456789", false}, {"0123456789A", true}})
        EXPECT_EQ(CustomizationBackground("", id, {}, {}, {}).canBeRemoved, removable) << id;
    auto glass = glasses[2];
    // Glasses count as downloaded from the start, so a refresh with half progress must leave them
    // complete.
    glass.refreshProgress({}, 0.5f);
    EXPECT_EQ(glass.progress(), (DownloadingProgress{1.0f, true}));

    EXPECT_EQ(std::string(labelKey(AvatarCustomizationOption::eyeSclera)), "viewer.eyesSclera");
    EXPECT_FALSE(isSegmentOption(AvatarCustomizationOption::mask));
    EXPECT_DOUBLE_EQ(color(AvatarCustomizationOption::beard).red, 0);
    EXPECT_DOUBLE_EQ(color(AvatarCustomizationOption::gender).blue, 247 / 255.0);
}

/// A haircut of an avatar whose files are not on this machine.
std::shared_ptr<kit::HaircutModel> haircutNotOnDisk(const std::string& name)
{
    return std::make_shared<kit::HaircutModel>(std::make_shared<kit::ResponseAvatarHaircutModel>(
        name, std::nullopt, "http://service/" + name + ".png", std::nullopt, std::nullopt,
        std::string("http://service/avatars/ITEMS-1"), std::nullopt, std::nullopt));
}

TEST(CustomizationItems, EachKindKeepsItsFieldsAndOnlyHairRefreshes)
{
    const CustomizationEmotion emotion("Smile", "smile", std::nullopt, "\U0001F642", std::nullopt);
    EXPECT_EQ(emotion.progress, (DownloadingProgress{1.0f, true}));
    EXPECT_FALSE(emotion.canBeRemoved);
    const CustomizationEye eye("Eye", "eye_1", std::string("/eyes/1.png"), std::nullopt, std::nullopt);
    EXPECT_EQ(eye.imageURL, "/eyes/1.png");

    const auto first = haircutNotOnDisk("short"), second = haircutNotOnDisk("long");
    const CustomizationHair hair(first);
    // A haircut item takes its id and picture from the model and has no title, and it starts as
    // not downloaded because the model has no files on disk.
    EXPECT_EQ(hair.id, first->identity);
    EXPECT_EQ(hair.imageURL, first->previewFileURL);
    EXPECT_EQ(hair.title, "");
    EXPECT_EQ(hair.progress, (DownloadingProgress{std::nullopt, false}));

    // A list holds each kind as its own; refreshing the copy in it leaves the first value as it was.
    std::vector<CustomizationItem> row{emotion, hair, CustomizationGlasses("G", "glasses_01", {}, {}, {})};
    // The two arguments are judged apart: text is no haircut, so the old model stays, but the new
    // percentage is taken over.
    row[1].refreshProgress(std::string("not a haircut"), 0.25f);
    EXPECT_EQ(row[1].haircut(), first);
    EXPECT_EQ(row[1].progress(), (DownloadingProgress{0.25f, false}));
    row[1].refreshProgress(second, std::nullopt);
    EXPECT_EQ(row[1].haircut(), second);
    EXPECT_EQ(row[1].progress(), (DownloadingProgress{std::nullopt, false})) << "no percent is stored as none";
    EXPECT_EQ(hair.haircut, first);
    EXPECT_EQ(hair.progress, (DownloadingProgress{std::nullopt, false}));
    // An emotion ignores both the haircut and the percentage, and asking it for a haircut gives
    // null.
    row[0].refreshProgress(second, 0.5f);
    EXPECT_EQ(row[0].progress(), (DownloadingProgress{1.0f, true}));
    EXPECT_EQ(row[0].haircut(), nullptr);
    EXPECT_TRUE(std::holds_alternative<CustomizationGlasses>(row[2].value()));
}

} // namespace
