/*
 * Converts finished avatars: one function reads a single model and writes it to the given path,
 * the other hands a whole folder to the glTF converter, passing it as both arguments.
 */
#include "tarnwick/tarnwick.h"

#include "base/Check.h"
#include "io/ModelFormats.h"
#include "texture_tools/GltfConversion.h"

void convertAvatarToOBJ(const char* modelPath, const char* objPath)
{
    CHECK(modelPath != nullptr && objPath != nullptr) << "convertAvatarToOBJ needs two paths";
    LOG(INFO) << "convertAvatarToOBJ";
    std::vector<cv::Point3f> vertices;
    quillet::Faces faces;
    quillet::UvMapping uvMapping;
    std::string textureName;
    // A model that cannot be read writes nothing, so no empty file passes for a converted one.
    CHECK(quillet::loadModel(modelPath, &vertices, nullptr, &faces, &uvMapping, nullptr, &textureName, nullptr))
        << "cannot read the model " << modelPath;
    CHECK(!vertices.empty()) << "the model " << modelPath << " has no vertices";
    // An empty mapping is passed as null, so a model without texture coordinates is written
    // without them. The texture name is worked out from the model's path and the name read from
    // it.
    CHECK(quillet::saveModel(objPath, &vertices, nullptr, &faces, uvMapping.empty() ? nullptr : &uvMapping,
                             quillet::storedTextureName(modelPath, textureName), nullptr, nullptr, nullptr,
                             vendrill::PhysicalUnits::meters, false))
        << "cannot write " << objPath;
}

void convertAvatarToGltf(const char* avatarDir)
{
    CHECK(avatarDir != nullptr) << "convertAvatarToGltf needs a folder";
    LOG(INFO) << "convertAvatarToGltf";
    convertAvatarToGLTF(avatarDir, avatarDir);
}
