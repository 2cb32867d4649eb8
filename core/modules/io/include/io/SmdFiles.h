#pragma once

// StudioMDL text files: "nodes" (bone id, name, parent id), "skeleton" (kept as text) and "triangles", whose
// corners carry position, normal, texture point (v as in the file) and bone links. Corners at the same position
// share one vertex. Link bone ids are the keys of `BonesData::bones`.

#include "io/ModelFiles.h"
#include "io/Skeleton.h"

namespace vendrill {

struct MaterialData {
    std::vector<std::string> materialNames;         ///< distinct material lines, in order of first appearance
    std::vector<std::int16_t> facesMaterialIndices; ///< per face, its index in `materialNames`
};

} // namespace vendrill

namespace quillet {

/// Appends to the given lists. False, with the reason logged, when the file cannot be read or is malformed; what
/// was read before the fault stays.
bool loadModelFromSMD(const std::string& path, std::vector<cv::Point3f>* vertices,
                      std::vector<cv::Point3f>* verticesNormals, vendrill::Faces* faces, vendrill::UvMapping* uvMapping,
                      vendrill::MaterialData* material, vendrill::BonesData* bonesData, std::string* skeletonText);

/// Lines end with CR LF; numbers have 6 significant digits.
void saveModelToSMD(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* verticesNormals, const vendrill::Faces* faces,
                    const vendrill::UvMapping* uvMapping, const vendrill::MaterialData* material,
                    const vendrill::BonesData* bonesData, const std::string* skeletonText, bool needEncryption);

} // namespace quillet
