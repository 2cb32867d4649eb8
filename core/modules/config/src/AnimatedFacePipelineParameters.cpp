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
    return text == name || text == std::string(prefix) + "/" + std::string(name);
}

void readFlag(const Json::Value& root, const char* key, bool& flag)
{
    flag = root.get(key, flag).asBool();
}

} // namespace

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
    scleraColor = irisColor = lipsColor = teethColor = notSetColor();
    withWatermarks = needEncryption = saveFullMesh = saveHaircutMeshes = false;
}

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
    if (!Json::parseFromStream(builder, *stream, &root, &errors)) {
        LOG(ERROR) << "Cannot parse json configuration file";
        LOG(ERROR) << "error: " << errors;
        return;
    }
    if (!root.isObject())
        return;

    subtype = string2animatedFacePipelineSubtype(
        root.get("pipeline_subtype", animatedFacePipelineSubtype2string(subtype)).asString());
    for (const auto& [key, flag] : std::initializer_list<std::pair<const char*, bool*>>{
             {"save_hair_color", &saveHairColor},
             {"with_cartoonish_texture", &withSlightlyCartoonishTexture},
             {"classify_gender", &classifyGender},
             {"classify_race", &classifyRace},
             {"classify_age", &classifyAge},
             {"predict_haircut", &predictHaircut},
             {"save_skin_color", &saveSkinColor},
             {"with_lips_mask", &withLipsMask},
             {"with_smooth_eyelashes_texture", &withSmoothEyelashesTexture},
             {"save_sclera_color", &saveScleraColor},
             {"save_iris_color", &saveIrisColor}})
        readFlag(root, key, *flag);
    caricatureAmount = root.get("caricature_amount", caricatureAmount).asFloat();
    readFlag(root, "allow_modify_neck", allowModifyNeck);
    readFlag(root, "add_glare", addGlare);
    readFlag(root, "add_eyelid_shadow", addEyelidShadow);
    // An absent colour keeps the one the request set.
    if (root.isMember("lips_color"))
        lipsColor = hex2color(root["lips_color"].asString());
    readFlag(root, "with_watermarks", withWatermarks);
    readFlag(root, "need_encryption", needEncryption);
    readFlag(root, "save_full_mesh", saveFullMesh);
    readFlag(root, "save_haircut_meshes", saveHaircutMeshes);
    outputMeshFormat =
        stringToMeshFormat(root.get("output_mesh_format", meshFormatToString(outputMeshFormat)).asString());

    loadLists(root[filenames::watermarkResourcesPath], watermarks, "", "");
    loadLists(root[filenames::haircutsFolder], haircuts, "", "");
    loadLists(root[filenames::blendshapesFolder], blendshapeSets, "", "");
    loadCoeffs(root[filenames::shapeModificationsFolder], shapeModifications, "");

    if (root["model_info"].isArray())
        for (const Json::Value& entry : root["model_info"]) {
            if (!entry.isConvertibleTo(Json::stringValue) || entry.isNull() || entry.isArray() || entry.isObject() ||
                !entry.isString())
                continue;
            const std::string text = entry.asString();
            for (const auto& [name, prefix, flag] : std::initializer_list<std::tuple<const char*, const char*, bool*>>{
                     {"hair_color", "base", &saveHairColor},
                     {"gender", "plus", &classifyGender},
                     {"race", "plus", &classifyRace},
                     {"age", "plus", &classifyAge},
                     {"predict_haircut", "plus", &predictHaircut},
                     {"skin_color", "plus", &saveSkinColor},
                     {"facial_landmarks_68", "plus", &saveLandmarks},
                     {"eye_sclera_color", "plus", &saveScleraColor},
                     {"eye_iris_color", "plus", &saveIrisColor},
                     {"lips_color", "plus", &saveLipsColor}})
                if (named(text, name, prefix))
                    *flag = true;
        }
    if (root["additional_textures"].isArray())
        for (const Json::Value& entry : root["additional_textures"]) {
            if (!entry.isString())
                continue;
            const std::string text = entry.asString();
            for (const auto& [name, prefix, flag] : std::initializer_list<std::tuple<const char*, const char*, bool*>>{
                     {"slightly_cartoonish_texture", "base", &withSlightlyCartoonishTexture},
                     {"lips_mask", "plus", &withLipsMask},
                     {"smooth_eyelashes_texture", "plus", &withSmoothEyelashesTexture},
                     {"cartoonish_texture", "plus", &withCartoonishTexture}})
                if (named(text, name, prefix))
                    *flag = true;
        }
    const Json::Value& modifications = root["avatar_modifications"];
    if (modifications.isObject())
        for (const std::string& name : modifications.getMemberNames()) {
            const Json::Value& value = modifications[name];
            if (named(name, "caricature_amount", "plus")) {
                if (value.isNumeric())
                    caricatureAmount = value.asFloat();
                continue;
            }
            const bool flagValue = value.isBool() || value.isNumeric() || value.isNull();
            if (name == "allow_modify_neck" || name == "vendrill/allow_modify_neck" ||
                name == "indie/allow_modify_neck") {
                if (flagValue)
                    allowModifyNeck = value.asBool();
            } else if (named(name, "add_glare", "plus")) {
                if (flagValue)
                    addGlare = value.asBool();
            } else if (named(name, "add_eyelid_shadow", "plus")) {
                if (flagValue)
                    addEyelidShadow = value.asBool();
            } else if (named(name, "with_watermarks", "base")) {
                if (flagValue)
                    withWatermarks = value.asBool();
            } else if (named(name, "eye_sclera_color", "plus")) {
                extractColor(value, scleraColor);
            } else if (named(name, "eye_iris_color", "plus")) {
                extractColor(value, irisColor);
            } else if (named(name, "lips_color", "plus")) {
                extractColor(value, lipsColor);
            } else if (named(name, "teeth_color", "plus")) {
                extractColor(value, teethColor);
            }
        }
}
