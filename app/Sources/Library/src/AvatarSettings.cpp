/*
 * Keeps the look chosen for one avatar and falls back on what was predicted for it. Choices live
 * in the shared settings suite under keys that begin with the avatar's code. Where no eye, sclera,
 * lips or hair colour is stored, the model info file supplies one, and a fixed colour stands in if
 * it has none either. Setters for parts such as glasses, mask and lips also mark the avatar's
 * stickers old. The recoloured texture is built from these choices in a temporary folder of the
 * process.
 */
#include "library/AvatarSettings.h"

#include "defaults/UserDefaults.h"
#include "kit/TarnwickWrapper.h"
#include "library/ColorArchive.h"
#include "settings/SettingsManager.h"

#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace plumora {
namespace fs = std::filesystem;

namespace {

defaults::UserDefaults& suite()
{
    return SettingsManager::sharedDefaults();
}

std::optional<AvatarColor> readColor(const Json::Value& object, const char* member)
{
    // JsonCpp allows access by name only on an object or null, hence the type check before the
    // channels are read. A channel that is absent or not an integer keeps the default of
    // `AvatarColor`.
    const Json::Value& value = object[member];
    if (!value.isObject())
        return std::nullopt;
    AvatarColor color;
    for (auto [name, field] : {std::pair{"red", &color.red}, {"green", &color.green}, {"blue", &color.blue}})
        if (value[name].isInt64())
            *field = value[name].asInt64();
    return color;
}

std::optional<std::string> readText(const Json::Value& object, const char* member)
{
    return object[member].isString() ? std::optional(object[member].asString()) : std::nullopt;
}

bool fileExists(const std::string& path)
{
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code error;
    return fs::exists(path, error);
}

constexpr RGBColor fallbackEyeColor{194 / 255.0, 156 / 255.0, 32 / 255.0, 1};
constexpr RGBColor fallbackScleraColor{0.6, 0.6, 0.6, 1};
constexpr RGBColor fallbackLipsColor{155 / 255.0, 12 / 255.0, 21 / 255.0, 1};
constexpr RGBColor fallbackHairColor{40 / 255.0, 40 / 255.0, 40 / 255.0, 1};
constexpr const char* bonesSubtype = "vendrill/mobile_with_bones";

} // namespace

std::optional<ModelInfo> ModelInfo::read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text.str());
    // Text that is not JSON, or whose top level is not an object, gives no info at all. Past this
    // point a missing or mistyped member leaves just its own field empty.
    if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject())
        return std::nullopt;
    ModelInfo info;
    info.predictedGender = readText(root, "gender");
    if (root["gender_confidence"].isNumeric())
        info.genderConfidence = root["gender_confidence"].asFloat();
    info.predictedHaircut = readText(root, "haircut_name");
    info.predictedSkinColor = readColor(root, "skin_color");
    info.predictedHairColor = readColor(root, "hair_color");
    info.predictedEyeColor = readColor(root, "eye_iris_color");
    info.predictedScleraColor = readColor(root, "eye_sclera_color");
    info.predictedLipsColor = readColor(root, "lips_color");
    return info;
}

bool isSafeItemID(const std::string& id)
{
    // Ids become parts of file names, so one that could lead out of its folder is refused. The
    // ".." is refused even inside a name, so "a..b" fails too, and a NUL would end the path early
    // at the system call.
    return !id.empty() && id.find('/') == std::string::npos && id.find("..") == std::string::npos &&
           id.find('\0') == std::string::npos;
}

AvatarSettings::AvatarSettings(const kit::AvatarModel& avatar) : avatar_(avatar) {}

std::string AvatarSettings::key(const char* suffix) const
{
    // Code "abc" and suffix "_maskID" give "abc_maskID", which keeps the choices of different
    // avatars apart.
    return avatar_.responseAvatarModel()->code + suffix;
}

void AvatarSettings::markStickersOld() const
{
    // The setters that call this do so without comparing values, so storing the same choice again
    // also marks the stickers old.
    suite().set(key("_stickerVersion"), "old");
}

namespace {
void storeText(const std::string& key, const std::optional<std::string>& value)
{
    // No value removes the key, so the next read gives the getter's default again.
    if (value)
        suite().set(key, std::string_view(*value));
    else
        suite().remove(key);
}
} // namespace

std::optional<std::string> AvatarSettings::emotionID() const
{
    // Never empty despite the type: clearing the id brings "kiss" back.
    return suite().string(key("_emotionID")).value_or("kiss");
}
void AvatarSettings::setEmotionID(const std::optional<std::string>& id)
{
    storeText(key("_emotionID"), id);
}

std::string AvatarSettings::eyeTextureID() const
{
    return suite().string(key("_eyeTextureID")).value_or("eyes");
}
void AvatarSettings::setEyeTextureID(const std::string& id)
{
    markStickersOld();
    suite().set(key("_eyeTextureID"), std::string_view(id));
}

std::optional<std::string> AvatarSettings::glassesID() const
{
    // An unset id reads as "glasses_02", so storing none does not take the glasses away; that
    // needs an id of its own.
    return suite().string(key("_glassesID")).value_or("glasses_02");
}
void AvatarSettings::setGlassesID(const std::optional<std::string>& id)
{
    markStickersOld();
    storeText(key("_glassesID"), id);
}

std::optional<std::string> AvatarSettings::maskID() const
{
    // Unlike the glasses, the mask has no default: empty means that none is stored.
    return suite().string(key("_maskID"));
}
void AvatarSettings::setMaskID(const std::optional<std::string>& id)
{
    markStickersOld();
    storeText(key("_maskID"), id);
}

RGBColor AvatarSettings::eyeColor() const
{
    // The argument of `value_or` is evaluated in any case, so the model info file is read and
    // parsed on each call even when a colour is stored. The sclera, lips and hair colours work the
    // same way.
    return storedColor(suite(), key("_eyeColor")).value_or(predictedEyeColor());
}
void AvatarSettings::setEyeColor(const RGBColor& color)
{
    markStickersOld();
    storeColor(suite(), key("_eyeColor"), color);
}

bool AvatarSettings::eyeStyle() const
{
    return suite().boolean(key("_eyeStyle")).value_or(true);
}
void AvatarSettings::setEyeStyle(bool on)
{
    suite().set(key("_eyeStyle"), on);
}

RGBColor AvatarSettings::scleraColor() const
{
    return storedColor(suite(), key("_scleraColor")).value_or(predictedScleraColor());
}
void AvatarSettings::setScleraColor(const RGBColor& color)
{
    markStickersOld();
    storeColor(suite(), key("_scleraColor"), color);
}

std::optional<RGBColor> AvatarSettings::glassesColor() const
{
    // Glasses have no predicted colour, so the caller has to handle the empty result.
    return storedColor(suite(), key("_glassesColor"));
}
void AvatarSettings::setGlassesColor(const std::optional<RGBColor>& color)
{
    markStickersOld();
    storeColor(suite(), key("_glassesColor"), color);
}

RGBColor AvatarSettings::lipsColor() const
{
    return storedColor(suite(), key("_lipsColor")).value_or(predictedLipsColor());
}
void AvatarSettings::setLipsColor(const RGBColor& color)
{
    markStickersOld();
    storeColor(suite(), key("_lipsColor"), color);
}

std::optional<std::string> AvatarSettings::haircutID() const
{
    // A stored choice wins and spares reading the file. The generator picks the haircut to load
    // through this getter, so an avatar without a choice starts with the predicted one.
    if (auto stored = suite().string(key("_haircutID")))
        return stored;
    const auto info = modelInfo();
    return info ? info->predictedHaircut : std::nullopt;
}
void AvatarSettings::setHaircutID(const std::optional<std::string>& id)
{
    storeText(key("_haircutID"), id);
}

RGBColor AvatarSettings::hairColor() const
{
    return storedColor(suite(), key("_hairColor")).value_or(predictedHairColor());
}
void AvatarSettings::setHairColor(const RGBColor& color)
{
    storeColor(suite(), key("_hairColor"), color);
}

std::optional<float> AvatarSettings::feedbackRating() const
{
    const auto value = suite().number(key("_feedbackRating"));
    return value ? std::optional(static_cast<float>(*value)) : std::nullopt;
}
void AvatarSettings::setFeedbackRating(std::optional<float> rating)
{
    if (rating)
        suite().set(key("_feedbackRating"), static_cast<double>(*rating));
    else
        suite().remove(key("_feedbackRating"));
}

std::optional<std::string> AvatarSettings::backgroundID() const
{
    return suite().string(key("_backgroundID"));
}
void AvatarSettings::setBackgroundID(const std::optional<std::string>& id)
{
    storeText(key("_backgroundID"), id);
}

std::optional<RGBColor> AvatarSettings::backgroundColor() const
{
    return storedColor(suite(), key("_backgroundColor"));
}
void AvatarSettings::setBackgroundColor(const std::optional<RGBColor>& color)
{
    storeColor(suite(), key("_backgroundColor"), color);
}

std::vector<std::string> AvatarSettings::customStickerPackNames() const
{
    return suite().stringList(key("_customStickerPackNames")).value_or(std::vector<std::string>{});
}
void AvatarSettings::setCustomStickerPackNames(const std::vector<std::string>& names)
{
    suite().set(key("_customStickerPackNames"), names);
}

bool AvatarSettings::holidayMode() const
{
    return suite().boolean(key("_holidayMode")).value_or(false);
}
void AvatarSettings::setHolidayMode(bool on)
{
    markStickersOld();
    suite().set(key("_holidayMode"), on);
}

std::optional<ModelInfo> AvatarSettings::modelInfo() const
{
    // Read afresh each time, so a file that appears or changes later is picked up by the next
    // call.
    return ModelInfo::read(avatar_.modelInfoFileURL);
}

RGBColor AvatarSettings::predictedEyeColor() const
{
    const auto info = modelInfo();
    if (!info || !info->predictedEyeColor)
        return fallbackEyeColor;
    HSB hsb = toHSB(info->predictedEyeColor->color());
    // Dark predictions are lifted to a brightness of 0.5: 0.3 becomes 0.5, while 0.7 stays.
    hsb.brightness = std::max(hsb.brightness, 0.5);
    return fromHSB(hsb);
}

RGBColor AvatarSettings::predictedScleraColor() const
{
    const auto info = modelInfo();
    if (!info || !info->predictedScleraColor)
        return fallbackScleraColor;
    HSB hsb = toHSB(info->predictedScleraColor->color());
    // Shown a step lighter than predicted: a brightness of 0.6 becomes 0.7.
    hsb.brightness += 0.1;
    return fromHSB(hsb);
}

RGBColor AvatarSettings::predictedLipsColor() const
{
    const auto info = modelInfo();
    if (!info || !info->predictedLipsColor)
        return fallbackLipsColor;
    return fromHSB(toHSB(info->predictedLipsColor->color()));
}

RGBColor AvatarSettings::predictedHairColor() const
{
    const auto info = modelInfo();
    // Used as predicted, without the brightness changes made for the eyes.
    return info && info->predictedHairColor ? info->predictedHairColor->color() : fallbackHairColor;
}

bool AvatarSettings::predictedGender() const
{
    const auto info = modelInfo();
    // True stands for "male" and is also the answer when nothing was predicted, so true alone does
    // not show that a prediction exists.
    return !info || !info->predictedGender || *info->predictedGender == "male";
}

float AvatarSettings::predictedGenderConfidence() const
{
    const auto info = modelInfo();
    return info && info->genderConfidence ? *info->genderConfidence : 0.f;
}

bool AvatarSettings::isHead() const
{
    // Any pipeline but the animated face counts as a head, and so does an avatar with none
    // recorded.
    return avatar_.responseAvatarModel()->pipeline.value_or("") != "animated_face";
}

bool AvatarSettings::useSkeletonAnimations() const
{
    return avatar_.responseAvatarModel()->pipelineSubtype.value_or("") == bonesSubtype;
}

std::optional<std::string> AvatarSettings::fileInFolder(const char* name) const
{
    std::string path = avatar_.folder->generateURL(name);
    // Empty tells the caller that the avatar came without this file; `generateRecoloredTextureURL`
    // skips the lips on that ground.
    return fileExists(path) ? std::optional(std::move(path)) : std::nullopt;
}

std::optional<std::string> AvatarSettings::metallicMapURL() const
{
    return fileInFolder("metallic_map.jpg");
}
std::optional<std::string> AvatarSettings::roughnessMapURL() const
{
    return fileInFolder("roughness_map.jpg");
}
std::optional<std::string> AvatarSettings::lipsMaskURL() const
{
    return fileInFolder("lips_mask.png");
}

std::string AvatarSettings::motionCaptureURL() const
{
    // Avatars with bones use a subfolder, the others the avatar's folder itself. Unlike the maps,
    // the path is returned without checking that it exists.
    return useSkeletonAnimations() ? avatar_.folder->generateURL("motion_capture") : avatar_.folder->generateURL();
}

bool AvatarSettings::canAddContent(const std::string& id) const
{
    // Searching backwards from position 0 tests just the start of the id. Ids beginning with "no_"
    // need no file, while "glasses_02" needs "glasses_02.ply" in the avatar's folder.
    if (id.rfind("no_", 0) == 0)
        return true;
    return isSafeItemID(id) && fileExists(avatar_.folder->generateURL(id + ".ply"));
}

std::string privateTemporaryFolder()
{
    static std::once_flag once;
    static std::string folder;
    // Runs once per process, and later calls return the same folder. If `mkdtemp` fails, `folder`
    // stays empty and the attempt is not repeated, so later calls throw as well.
    std::call_once(once, [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/plumora-XXXXXX";
        // `mkdtemp` replaces the six X in place, so it needs a writable buffer, and `pattern`
        // holds the real name afterwards.
        if (::mkdtemp(pattern.data()))
            folder = pattern; // mkdtemp makes it 0700
    });
    if (folder.empty())
        throw std::runtime_error("Cannot make a private temporary folder");
    return folder;
}

// Works in two passes, the eyes first and then the lips on top of that result. Empty when the
// mesh, texture or eye mask is missing or a pass leaves no file; if the temporary folder cannot be
// made, the exception reaches the caller.
std::optional<std::string> AvatarSettings::generateRecoloredTextureURL() const
{
    if (!avatar_.meshItem)
        return std::nullopt;
    const std::string texture = avatar_.meshItem->textureFileURL;
    const std::string extension = fs::path(texture).extension().string();
    const std::string code = avatar_.responseAvatarModel()->code;
    const std::string eyeTexture = eyeTextureID();
    // Checked before the id becomes part of a resource name.
    if (!isSafeItemID(eyeTexture))
        return std::nullopt;
    const auto mask = kit::pathForResource(eyeTexture + ".png");
    if (!mask || !fileExists(texture))
        return std::nullopt;

    // The names are fixed for each avatar code, so a call replaces the files of the one before,
    // and a path returned earlier does not keep its old picture.
    const std::string folder = privateTemporaryFolder() + "/" + code;
    std::error_code error;
    // The error is not looked at: without the folder no output appears, and the check after the
    // first pass returns empty.
    fs::create_directories(folder, error);
    const std::string eyesOutput = folder + "/modelEyes" + extension;
    const std::string output = folder + "/model" + extension;
    // Old results go first, because the checks below take a file's existence as the sign that this
    // call wrote it.
    fs::remove(eyesOutput, error);
    fs::remove(output, error);

    const AverageColor average = Common::computeAverageColor(*mask, std::nullopt, {1560, 1350, 320, 320});
    // With the eye style off, the other pass takes neither the mask nor the eye and sclera
    // colours, so those choices do not show.
    if (eyeStyle())
        Common::generateRecoloredEyeTexture(texture, *mask, eyesOutput, eyeColor(), scleraColor(), average,
                                            {1200, 1350, 700, 600});
    else
        Common::generateRecoloredEyelashesTexture(texture, eyesOutput, {2048, 1024, 1024, 1024});
    if (!fileExists(eyesOutput))
        return std::nullopt;

    const auto lipsMask = lipsMaskURL();
    // Without a lips mask the result of the first pass is already the finished texture.
    if (!lipsMask)
        return eyesOutput;
    // Reads the file of the first pass, so the order matters. If this pass leaves no file, the
    // answer is empty rather than the texture with the eyes alone.
    Common::generateRecoloredLipsTexture(eyesOutput, *lipsMask, output, lipsColor(), predictedLipsColor(),
                                         {980, 970, 150, 150});
    return fileExists(output) ? std::optional(output) : std::nullopt;
}

} // namespace plumora
