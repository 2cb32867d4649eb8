/*
 * Fills the eye recolouring options from a JSON document, given as a path or as a stream. Both
 * constructors lead to init, which first restores the defaults and then overrides what the
 * document names, so an absent key keeps its default. A file that does not open and text that does
 * not parse are logged and leave the defaults. A colour or centre array of the wrong length, or
 * with an element that is no number, fails a CHECK instead.
 */
#include "config/RecoloringEyesParameters.h"

#include "base/Check.h"

#include <json/reader.h>

#include <fstream>

RecoloringEyesParameters::RecoloringEyesParameters(const std::string& path)
{
    // An empty path asks for the defaults and is no error, so nothing is logged.
    if (path.empty())
        return;
    std::ifstream file(path);
    if (!file) {
        LOG(ERROR) << "Cannot open the file " << path;
        return;
    }
    init(&file);
}

RecoloringEyesParameters::RecoloringEyesParameters(std::istream& stream)
{
    init(&stream);
}

void RecoloringEyesParameters::init(std::istream* stream)
{
    *this = RecoloringEyesParameters();
    if (!stream)
        return;
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    // Valid JSON that is not an object, such as [1], is refused here as well, because looking up a
    // key in an array makes the JSON library throw.
    if (!Json::parseFromStream(builder, *stream, &root, &errors) || !root.isObject()) {
        LOG(ERROR) << "Cannot parse json configuration file.";
        LOG(ERROR) << "error: " << errors;
        return;
    }
    addGlare = root.get("addGlare", addGlare).asBool();
    addEyelidShadow = root.get("addEyelidShadow", addEyelidShadow).asBool();
    ignoreBlackPixels = root.get("ignoreBlackPixels", ignoreBlackPixels).asBool();
    // Each colour is three numbers, blue, green, red; a null element reads as 0, as the JSON library converts it.
    if (const Json::Value& scleraDefaultColorValue = root["scleraDefaultColor"]; scleraDefaultColorValue.isArray()) {
        CHECK(scleraDefaultColorValue.size() == 3);
        for (Json::ArrayIndex i = 0; i < 3; ++i) {
            CHECK(scleraDefaultColorValue[i].isConvertibleTo(Json::realValue));
            // Only channels 0 to 2 are written; the fourth keeps its default.
            scleraDefaultColor[static_cast<int>(i)] = scleraDefaultColorValue[i].asDouble();
        }
    }
    // A value that is no array, such as a text, is skipped without a message.
    if (const Json::Value& irisDefaultColorValue = root["irisDefaultColor"]; irisDefaultColorValue.isArray()) {
        CHECK(irisDefaultColorValue.size() == 3);
        for (Json::ArrayIndex i = 0; i < 3; ++i) {
            CHECK(irisDefaultColorValue[i].isConvertibleTo(Json::realValue));
            irisDefaultColor[static_cast<int>(i)] = irisDefaultColorValue[i].asDouble();
        }
    }
    // Both coordinates are checked before either is taken.
    if (const Json::Value& eyeCenterValue = root["eyeCenter"]; eyeCenterValue.isArray()) {
        CHECK(eyeCenterValue.size() == 2);
        for (Json::ArrayIndex i = 0; i < 2; ++i)
            CHECK(eyeCenterValue[i].isConvertibleTo(Json::realValue));
        eyeCenter = {eyeCenterValue[0].asFloat(), eyeCenterValue[1].asFloat()};
    }
    // Unlike the arrays, a text here is not skipped: asFloat throws on it.
    irisMinRadius = root.get("irisMinRadius", irisMinRadius).asFloat();
    irisMaxRadius = root.get("irisMaxRadius", irisMaxRadius).asFloat();
    pupilMaxColorValue = root.get("pupilMaxColorValue", pupilMaxColorValue).asFloat();
}
