#include "config/RecoloringEyesParameters.h"

#include "base/Check.h"
#include "config/ConfigHelpers.h"

#include <json/reader.h>

#include <fstream>

namespace {

/// An array of three numbers; null elements make the colour unmeasured. Any other member type keeps `color`.
void readColour(const Json::Value& root, const char* name, cv::Scalar& color)
{
    const Json::Value& value = root[name];
    if (!value.isArray())
        return;
    CHECK_EQ(value.size(), 3u) << name << " holds three numbers";
    cv::Scalar read(0, 0, 0, 0);
    bool measured = true;
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        CHECK(value[i].isConvertibleTo(Json::realValue)) << name << "[" << i << "] is no number";
        measured = measured && !value[i].isNull();
        read[int(i)] = value[i].asFloat();
    }
    color = measured ? read : notSetColor();
}

} // namespace

RecoloringEyesParameters::RecoloringEyesParameters(const std::string& path)
{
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
    if (!Json::parseFromStream(builder, *stream, &root, &errors) || !root.isObject()) {
        LOG(ERROR) << "Cannot parse json configuration file.";
        LOG(ERROR) << "error: " << errors;
        return;
    }
    addGlare = root.get("addGlare", addGlare).asBool();
    addEyelidShadow = root.get("addEyelidShadow", addEyelidShadow).asBool();
    ignoreBlackPixels = root.get("ignoreBlackPixels", ignoreBlackPixels).asBool();
    readColour(root, "scleraDefaultColor", scleraDefaultColor);
    readColour(root, "irisDefaultColor", irisDefaultColor);
    if (const Json::Value& centre = root["eyeCenter"]; centre.isArray()) {
        CHECK_EQ(centre.size(), 2u) << "eyeCenter holds two numbers";
        for (Json::ArrayIndex i = 0; i < 2; ++i)
            CHECK(centre[i].isConvertibleTo(Json::realValue)) << "eyeCenter[" << i << "] is no number";
        eyeCenter = {centre[0].asFloat(), centre[1].asFloat()};
    }
    irisMinRadius = root.get("irisMinRadius", irisMinRadius).asFloat();
    irisMaxRadius = root.get("irisMaxRadius", irisMaxRadius).asFloat();
    pupilMaxColorValue = root.get("pupilMaxColorValue", pupilMaxColorValue).asFloat();
}
