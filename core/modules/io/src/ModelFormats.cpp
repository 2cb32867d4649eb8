#include "io/ModelFormats.h"

#include "io/Gltf.h"
#include "io/GltfReader.h"
#include "io/ObjFiles.h"
#include "io/PlyFiles.h"
#include "io/SmdFiles.h"
#include "io/StlFiles.h"
#include "io/VrmlFiles.h"

#include "Common.h"

#include "base/FileSystem.h"
#include "base/Strings.h"

#include "base/Check.h"

using vendrill::endsWith;

namespace quillet {
namespace {

bool endsWithAny(const std::string& path, std::initializer_list<const char*> suffixes)
{
    for (const char* suffix : suffixes)
        if (vendrill::endsWith(path, suffix))
            return true;
    return false;
}

bool unknownFormat()
{
    LOG(ERROR) << "Unknown data format!";
    return false;
}

} // namespace

bool loadModel(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* verticesNormals,
               Faces* faces, UvMapping* uvMapping, cv::Mat* texture, std::string* texturePath, PhysicalUnits* units)
{
    if (endsWithAny(path, {".ply", ".PLY"}))
        return loadModelFromBinPLY(path, vertices, verticesNormals, faces, uvMapping, texture, texturePath, units);
    if (endsWithAny(path, {".obj", ".OBJ"}))
        return loadModelFromOBJ(path, vertices, verticesNormals, faces, uvMapping, texture, texturePath, units);
    if (endsWithAny(path, {".vrml", ".wrl", ".VRML", ".WRL"}))
        return loadModelFromVRML(path, vertices, faces, uvMapping, texture, texturePath, units);
    if (endsWithAny(path, {".smd", ".SMD"}))
        return loadModelFromSMD(path, vertices, verticesNormals, faces, uvMapping, nullptr, nullptr, nullptr);
    if (endsWithAny(path, {".stl", ".STL"}))
        return loadModelFromBinSTL(path, vertices, nullptr, faces);
    return unknownFormat();
}

bool loadModel(const std::string& name, std::istream& stream, std::vector<cv::Point3f>* vertices,
               std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping, std::string* texturePath,
               PhysicalUnits* units)
{
    if (!endsWithAny(name, {".ply", ".PLY"})) {
        LOG(ERROR) << "Unknown data format! implement more istream loaders!";
        return false;
    }
    loadModelFromBinPLY(stream, vertices, verticesNormals, faces, uvMapping, texturePath, units);
    return true;
}

std::string storedTextureName(const std::string& modelPath, const std::string& texturePath)
{
    const std::string folder = modelPath.substr(0, modelPath.rfind('/') + 1);
    if (folder.empty() || texturePath.compare(0, folder.size(), folder) != 0)
        return texturePath;
    return texturePath.substr(texturePath.find_first_not_of('/', folder.size()));
}

bool saveModel(const std::string& path, const std::vector<cv::Point3f>* vertices,
               const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
               const std::string& textureName, const cv::Mat* texture, const std::vector<int>* facesFlags,
               const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption,
               const vendrill::VertexColors* verticesColors, const std::vector<float>* verticesWeights,
               const std::vector<std::string>* textureNames, const std::vector<int>* facesTextureIndices)
{
    if (vendrill::endsWith(path, ".ply")) {
        saveModelToBinPLY(path, vertices, verticesNormals, faces, uvMapping, textureName, texture, facesFlags, comments,
                          units, needEncryption, verticesColors, verticesWeights, textureNames, facesTextureIndices);
    } else if (vendrill::endsWith(path, ".obj")) {
        saveModelToOBJ(path, vertices, verticesNormals, faces, uvMapping, textureName, texture, comments, units,
                       needEncryption, verticesColors, verticesWeights, textureNames, facesTextureIndices);
    } else if (endsWithAny(path, {".vrml", ".wrl"})) {
        saveModelToVRML(path, vertices, faces, uvMapping, textureName, texture, comments, units, needEncryption);
    } else if (endsWith(path, ".gltf")) {
        return saveModelToGLTF(path, vertices, faces, uvMapping, textureName, texture, nullptr, units, needEncryption);
    } else if (vendrill::endsWith(path, ".stl")) {
        if (needEncryption) {
            LOG(ERROR) << "Unable to save " << path << ": STL files are never enciphered";
            return false;
        }
        saveModelToBinSTL(path, vertices, nullptr, faces);
    } else if (vendrill::endsWith(path, ".fbx")) {
        return saveModelToFbx(path, vertices, faces, uvMapping, textureName, texture);
    } else {
        return unknownFormat();
    }
    return true;
}

bool saveFloatModel(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                    const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                    const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption)
{
    if (vendrill::endsWith(path, ".ply"))
        saveFloatModelToBinPLY(path, vertices, faces, uv, textureName, texture, comments, units, needEncryption);
    else if (vendrill::endsWith(path, ".obj"))
        saveFloatModelToOBJ(path, vertices, faces, uv, textureName, texture, comments, units, needEncryption);
    else if (endsWithAny(path, {".vrml", ".wrl"}))
        saveFloatModelToVRML(path, vertices, faces, uv, textureName, texture, comments, units, needEncryption);
    else if (endsWith(path, ".gltf"))
        return saveFloatModelToGLTF(path, vertices, faces, uv, textureName, texture, nullptr, units, needEncryption);
    else
        return unknownFormat();
    return true;
}

bool loadModelFromGLTFinFloat(const std::string& path, std::vector<float>* vertices, Faces* faces,
                              std::vector<float>* uv, cv::Mat* texture, std::vector<std::vector<float>>* blendshapes,
                              vendrill::BonesData* bonesData, std::vector<vendrill::BoneAnimation>* boneAnimations)
{
    vendrill::GltfReader reader(path);
    if (!reader.good())
        return false;
    reader.GetMesh(vertices, faces, uv, texture, blendshapes, bonesData, boneAnimations);
    return true;
}

} // namespace quillet
