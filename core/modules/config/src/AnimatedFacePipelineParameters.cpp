/*
 * Fills the animated face parameters in two stages: defaults first, then whatever a JSON document
 * overrides. Both constructors follow that order, because a missing top-level key falls back to
 * the value already in the field. The stream version of initParams parses the whole document, then
 * passes its root through readers that write into the same object. Top-level settings come first,
 * the named lists can only switch further flags on, and "avatar_modifications" comes last, so its
 * values win. Input that cannot be opened or parsed, or whose root is not an object, leaves the
 * defaults in place.
 */
#include "config/AnimatedFacePipelineParameters.h"

#include "base/Check.h"
#include "base/Filenames.h"

#include <json/reader.h>

#include <fstream>
#include <memory>
#include <string_view>

namespace {

/// The two names under which an entry of "model_info", "additional_textures" or "avatar_modifications" may come.
bool named(const std::string& text, std::string_view name, std::string_view prefix)
{
    // With name "gender" and prefix "plus", both "gender" and "plus/gender" match, while
    // "base/gender" does not. The comparison is exact and case-sensitive.
    return text == name || text == std::string(prefix) + "/" + std::string(name);
}

// The current value serves as the fallback, so an absent key changes nothing. A key present with
// null is not absent: it reads as false. asBool throws on a string, array or object, so these keys
// need a boolean or a number.
void readFlag(const Json::Value& root, const char* key, bool& flag)
{
    flag = root.get(key, flag).asBool();
}

/// The top-level switches, amounts and formats.
void readSettings(const Json::Value& root, AnimatedFacePipelineParameters& params)
{
    // The current subtype goes through its text form so that an absent key gives the same value
    // back. Text that matches no known subtype becomes the subtype with value 0, with an error in
    // the log.
    params.subtype = string2animatedFacePipelineSubtype(
        root.get("pipeline_subtype", animatedFacePipelineSubtype2string(params.subtype)).asString());
    // The keys differ from the names used in the lists: "save_hair_color" here and "hair_color" in
    // "model_info" set the same field.
    for (const auto& [key, flag] : std::initializer_list<std::pair<const char*, bool*>>{
             {"save_hair_color", &params.saveHairColor},
             {"with_cartoonish_texture", &params.withSlightlyCartoonishTexture},
             {"classify_gender", &params.classifyGender},
             {"classify_race", &params.classifyRace},
             {"classify_age", &params.classifyAge},
             {"predict_haircut", &params.predictHaircut},
             {"save_skin_color", &params.saveSkinColor},
             {"with_lips_mask", &params.withLipsMask},
             {"with_smooth_eyelashes_texture", &params.withSmoothEyelashesTexture},
             {"save_sclera_color", &params.saveScleraColor},
             {"save_iris_color", &params.saveIrisColor}})
        readFlag(root, key, *flag);
    // Read again from "avatar_modifications" later, where a numeric entry replaces this amount.
    params.caricatureAmount = root.get("caricature_amount", params.caricatureAmount).asFloat();
    readFlag(root, "allow_modify_neck", params.allowModifyNeck);
    readFlag(root, "add_glare", params.addGlare);
    readFlag(root, "add_eyelid_shadow", params.addEyelidShadow);
    // An absent colour keeps the one the request set.
    if (root.isMember("lips_color"))
        params.lipsColor = hex2color(root["lips_color"].asString());
    readFlag(root, "with_watermarks", params.withWatermarks);
    readFlag(root, "need_encryption", params.needEncryption);
    readFlag(root, "save_full_mesh", params.saveFullMesh);
    readFlag(root, "save_haircut_meshes", params.saveHaircutMeshes);
    // Same round trip through text as the subtype, but an unrecognised name gives
    // MeshFormat::unknown instead of a default.
    params.outputMeshFormat =
        stringToMeshFormat(root.get("output_mesh_format", meshFormatToString(params.outputMeshFormat)).asString());
}

/// Fields by the name, plain or under a prefix, that sets them.
template <typename T>
using Named = std::initializer_list<std::tuple<const char*, const char*, T*>>;

/// Turns on every flag whose name, plain or under its prefix, is a string entry of the list.
void raiseNamedFlags(const Json::Value& entries, Named<bool> flags)
{
    // A missing key arrives here as null, which is not an array, so an absent list leaves the
    // flags alone.
    if (!entries.isArray())
        return;
    for (const Json::Value& entry : entries) {
        if (!entry.isString())
            continue;
        const std::string text = entry.asString();
        // The loop does not stop at a match, so one entry raises every flag whose name it fits.
        // Flags are never lowered here: a top-level false does not survive when the list names the
        // same attribute.
        for (const auto& [name, prefix, flag] : flags)
            if (named(text, name, prefix))
                *flag = true;
    }
}

/// The attributes asked for in "model_info": each entry turns one estimate on.
void readModelInfo(const Json::Value& entries, AnimatedFacePipelineParameters& params)
{
    // The prefix is part of the match: "base/hair_color" works and "plus/hair_color" is ignored.
    // saveLandmarks and saveLipsColor have no top-level key, so this list is the only way for the
    // document to turn them on.
    raiseNamedFlags(entries, {{"hair_color", "base", &params.saveHairColor},
                              {"gender", "plus", &params.classifyGender},
                              {"race", "plus", &params.classifyRace},
                              {"age", "plus", &params.classifyAge},
                              {"predict_haircut", "plus", &params.predictHaircut},
                              {"skin_color", "plus", &params.saveSkinColor},
                              {"facial_landmarks_68", "plus", &params.saveLandmarks},
                              {"eye_sclera_color", "plus", &params.saveScleraColor},
                              {"eye_iris_color", "plus", &params.saveIrisColor},
                              {"lips_color", "plus", &params.saveLipsColor}});
}

/// The extra textures asked for in "additional_textures".
void readAdditionalTextures(const Json::Value& entries, AnimatedFacePipelineParameters& params)
{
    // withCartoonishTexture can be turned on only from this list; the other three also have a
    // top-level key.
    raiseNamedFlags(entries, {{"slightly_cartoonish_texture", "base", &params.withSlightlyCartoonishTexture},
                              {"lips_mask", "plus", &params.withLipsMask},
                              {"smooth_eyelashes_texture", "plus", &params.withSmoothEyelashesTexture},
                              {"cartoonish_texture", "plus", &params.withCartoonishTexture}});
}

/// A flag of "avatar_modifications": a value of another kind keeps it.
void readModificationFlag(const Json::Value& value, bool& flag)
{
    // These are the kinds asBool converts without throwing. Null therefore clears the flag,
    // whereas a string such as "yes" leaves it as it was.
    if (value.isBool() || value.isNumeric() || value.isNull())
        flag = value.asBool();
}

/// The named changes of "avatar_modifications".
void readAvatarModifications(const Json::Value& modifications, AnimatedFacePipelineParameters& params)
{
    if (!modifications.isObject())
        return;
    // The pointers lead straight into params. allow_modify_neck is listed twice because it is
    // accepted under two prefixes.
    const Named<bool> flags{{"allow_modify_neck", "vendrill", &params.allowModifyNeck},
                            {"allow_modify_neck", "indie", &params.allowModifyNeck},
                            {"add_glare", "plus", &params.addGlare},
                            {"add_eyelid_shadow", "plus", &params.addEyelidShadow},
                            {"with_watermarks", "base", &params.withWatermarks}};
    const Named<cv::Scalar> colours{{"eye_sclera_color", "plus", &params.scleraColor},
                                    {"eye_iris_color", "plus", &params.irisColor},
                                    {"lips_color", "plus", &params.lipsColor},
                                    {"teeth_color", "plus", &params.teethColor}};
    // Member names come back in sorted order, so when several spellings set one field the last in
    // that order wins. With "allow_modify_neck": true and "indie/allow_modify_neck": false, the
    // plain name is applied first and the flag ends up false.
    for (const std::string& name : modifications.getMemberNames()) {
        const Json::Value& value = modifications[name];
        if (named(name, "caricature_amount", "plus") && value.isNumeric())
            params.caricatureAmount = value.asFloat();
        for (const auto& [flagName, prefix, flag] : flags)
            if (named(name, flagName, prefix))
                readModificationFlag(value, *flag);
        // extractColor writes only when it finds exactly three components, so a malformed colour
        // keeps the earlier one, including a lips colour set by the top-level "lips_color".
        for (const auto& [colourName, prefix, colour] : colours)
            if (named(name, colourName, prefix))
                extractColor(value, *colour);
    }
}

} // namespace

// Defaults must come first: reading uses them as fallbacks, and the fields would otherwise be read
// before they are set.
AnimatedFacePipelineParameters::AnimatedFacePipelineParameters(const std::string& path)
{
    initDefaultParams();
    initParams(path);
}

AnimatedFacePipelineParameters::AnimatedFacePipelineParameters(std::istream& stream)
{
    initDefaultParams();
    initParams(&stream);
}

// Sets the scalar fields and colours but not the lists of watermarks, haircuts and blendshapes or
// the shape modifications, which the readers only add to. saveFiles is not read from the document,
// so it stays true unless a caller changes it.
void AnimatedFacePipelineParameters::initDefaultParams()
{
    subtype = AnimatedFacePipelineSubtype::baseLegacy;
    outputMeshFormat = MeshFormat::ply;
    saveFiles = true;
    saveHairColor = withSlightlyCartoonishTexture = false;
    classifyGender = classifyRace = classifyAge = predictHaircut = false;
    saveSkinColor = withLipsMask = withSmoothEyelashesTexture = withCartoonishTexture = false;
    saveLandmarks = saveScleraColor = saveIrisColor = saveLipsColor = false;
    caricatureAmount = 0.f;
    allowModifyNeck = addGlare = addEyelidShadow = false;
    // Not-set colours hold NaN, so test them with isColorSet; a comparison with == would fail even
    // between two of them.
    scleraColor = irisColor = lipsColor = teethColor = notSetColor();
    withWatermarks = needEncryption = saveFullMesh = saveHaircutMeshes = false;
}

// An empty path silently means defaults only, while a path that cannot be opened also logs a
// warning. Neither is reported to the caller.
void AnimatedFacePipelineParameters::initParams(const std::string& path)
{
    if (path.empty())
        return;
    std::ifstream file(path);
    if (!file) {
        LOG(WARNING) << "Cannot open the file " << path;
        return;
    }
    initParams(&file);
}

void AnimatedFacePipelineParameters::initParams(std::istream* stream)
{
    if (!stream)
        return;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    Json::Value root;
    std::string errors;
    // Parsing ends before any field is touched, so a syntax error cannot leave a half-applied
    // configuration.
    if (!Json::parseFromStream(builder, *stream, &root, &errors)) {
        LOG(ERROR) << "Cannot parse json configuration file";
        LOG(ERROR) << "error: " << errors;
        return;
    }
    // Looking up a member by name throws on an array or a plain value, so this check has to
    // precede every reader below.
    if (!root.isObject())
        return;

    readSettings(root, *this);
    // Indexing the non-const root adds a null member when the key is missing, and the loaders
    // return at once on null. Entries are appended, so whatever the list already holds stays in
    // front.
    loadLists(root[filenames::watermarkResourcesPath], watermarks, "", "");
    loadLists(root[filenames::haircutsFolder], haircuts, "", "");
    loadLists(root[filenames::blendshapesFolder], blendshapeSets, "", "");
    loadCoeffs(root[filenames::shapeModificationsFolder], shapeModifications, "");
    readModelInfo(root["model_info"], *this);
    readAdditionalTextures(root["additional_textures"], *this);
    // Has to stay last to override the rest: with "add_glare": true at the top level and
    // "plus/add_glare": false here, the result is false.
    readAvatarModifications(root["avatar_modifications"], *this);
}
