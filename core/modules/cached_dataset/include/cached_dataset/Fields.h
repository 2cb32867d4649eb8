#pragma once

// The typed fields of a cached scanning dataset. Every field is described once, in `VENDRILL_DATASET_FIELDS`: its
// name, value type, scope (1 for one value per frame, 0 for one value for the dataset) and the codec that reads and
// writes its file. Its place in a dataset's registry and its bit in a field mask follow from its position there.

#include "base/Check.h"
#include "base/DatasetFieldMasks.h"
#include "config/SimplificationWeights.h"
#include "core/Mesh.h"
#include "core/MiscellaneousData.h"
#include "utils/PinholeCamera.h"
#include "utils/Pose.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace field {

// Codecs: `read(filename, value)` fills a value that holds the field's default and throws when the file cannot be
// read; `write(filename, value)` replaces the file and throws when it cannot be written.
struct PathCodec;          // never read or written: the value is the dataset folder itself
struct ObjectFileCodec;    // the value type's own file storage (cameras and poses)
struct ImageCodec;         // decoded as stored (channels, bit depth); encoded by the file's extension
struct Depth16Codec;       // 16-bit millimetres; an 8-bit file holds byte pairs, low byte first
struct Depth32Codec;       // float metres, kept in the 16-bit file of the frame
struct PlaneCodec;         // four floats: the first node of the file; written as a 4 x 1 matrix under "value"
struct RectCodec;          // four integers x, y, width, height: the first node; written under "value"
struct FacesCodec;         // "faces": maps of "rect", "confidence" and "orientation"
struct MiscellaneousCodec; // the three stored members of `MiscellaneousData`, as JSON keys
struct VolumeSizeCodec;    // "volume_size"
struct MeshCodec;          // geometry only
struct TexturedMeshCodec;  // the mask names the mesh and its texture, joined by ':'

} // namespace field

#define VENDRILL_DATASET_FIELDS(X)                                                                                     \
    X(Path, std::string, 0, PathCodec)                                                                                 \
    X(BgrCamera, PinholeCamera, 0, ObjectFileCodec)                                                                    \
    X(DepthCamera, PinholeCamera, 0, ObjectFileCodec)                                                                  \
    X(Extrinsics_depth2bgr, PoseRT, 0, ObjectFileCodec)                                                                \
    X(BgrImage, cv::Mat, 1, ImageCodec)                                                                                \
    X(OriginalBgrImage, cv::Mat, 1, ImageCodec)                                                                        \
    X(Depth16U, cv::Mat, 1, Depth16Codec)                                                                              \
    X(Depth32F, cv::Mat, 1, Depth32Codec)                                                                              \
    X(MaskObject_depthCam, cv::Mat, 1, ImageCodec)                                                                     \
    X(MaskSupportPlane_depthCam, cv::Mat, 1, ImageCodec)                                                               \
    X(MaskObject_bgrCam, cv::Mat, 1, ImageCodec)                                                                       \
    X(Pose_bgrCam2firstBgr, Pose, 1, ObjectFileCodec)                                                                  \
    X(PlaneCoeffs_bgrCam, cv::Vec4f, 0, PlaneCodec)                                                                    \
    X(PlaneCoeffs_depthCam, cv::Vec4f, 1, PlaneCodec)                                                                  \
    X(BaseFace, cv::Rect, 0, RectCodec)                                                                                \
    X(AllDetectedFaces, std::vector<DetectedFace>, 1, FacesCodec)                                                      \
    X(OnlineFace, cv::Rect, 0, RectCodec)                                                                              \
    X(MiscellaneousDataField, vendrill::MiscellaneousData, 0, MiscellaneousCodec)                                      \
    X(HighResolutionMesh, vendrill::Mesh, 0, MeshCodec)                                                                \
    X(TexturedMesh, vendrill::Mesh, 0, TexturedMeshCodec)                                                              \
    X(VolumeSize, cv::Vec3f, 0, VolumeSizeCodec)                                                                       \
    X(MaskVolume_depthCam, cv::Mat, 1, ImageCodec)                                                                     \
    X(MaskNearBottom_depthCam, cv::Mat, 1, ImageCodec)                                                                 \
    X(Pose_cube2firstDepth, PoseRT, 0, ObjectFileCodec)                                                                \
    X(Pose_model2firstBgr, PoseRT, 0, ObjectFileCodec)

/// The value a field holds before its file is read. Value-initialised, except for the records below.
template <class V>
V defaultFieldValue()
{
    return V();
}
template <>
inline PinholeCamera defaultFieldValue<PinholeCamera>()
{
    return PinholeCamera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
}
template <>
inline vendrill::MiscellaneousData defaultFieldValue<vendrill::MiscellaneousData>()
{
    return vendrill::MiscellaneousData(false, 0.0f, -1.0f, cv::Point3f(0, 0, 0));
}

/// What a registry slot owns.
class FieldInterface {
public:
    virtual ~FieldInterface() = default;
};

/// A dataset's registry: for each field, its slots, one per frame or one for the dataset; a slot is empty or owns the
/// field's value.
using FieldRegistry = std::vector<std::vector<cv::Ptr<FieldInterface>>>;

template <class V, class Tag, int perFrame>
class Field : public FieldInterface {
public:
    using ValueType = V;
    /// Whether the field holds one value per frame, known before registration.
    static constexpr bool isPerFrame = perFrame == 1;
    /// The field's list in the registry and its bit in a field mask: -1 and 0 until the field is first registered.
    /// Every dataset registers its fields in the same order, so all agree on them.
    static inline int registerIndex = -1;
    static inline unsigned int bit = 0;
    /// 1 for one value per frame, 0 for one value for the dataset; -1 until registered.
    static inline int instancesPerFrame = -1;

    /// Appends the field's slots to `fields` (`framesCount` of them for a per-frame field, one otherwise), or, with
    /// `resizeOnly`, brings a registered per-frame field's slots to `framesCount`; slots beyond are released.
    static void registerField(FieldRegistry& fields, int framesCount, bool resizeOnly)
    {
        constexpr std::size_t bitsInByte = 8;
        if (resizeOnly) {
            if constexpr (isPerFrame) {
                // Compared as unsigned numbers, so an unregistered field (-1) fails.
                CHECK_LT(registerIndex, fields.size());
                fields[static_cast<std::size_t>(registerIndex)].resize(static_cast<std::size_t>(framesCount));
            }
            return;
        }
        Field::registerIndex = static_cast<int>(fields.size());
        CHECK_LT(Field::registerIndex, sizeof(unsigned int) * bitsInByte);
        bit = 1u << registerIndex;
        instancesPerFrame = perFrame;
        fields.emplace_back(isPerFrame ? static_cast<std::size_t>(framesCount) : 1);
    }

    V value = defaultFieldValue<V>();
};

namespace field {

#define VENDRILL_DECLARE_FIELD(name, V, perFrame, codec)                                                               \
    struct name : Field<V, name, perFrame> {                                                                           \
        using Codec = codec;                                                                                           \
        static constexpr vendrill::DatasetField id = vendrill::DatasetField::name;                                     \
        static const std::string& filenamesMask() { return vendrill::datasetFieldMask(id); }                           \
    };
VENDRILL_DATASET_FIELDS(VENDRILL_DECLARE_FIELD)
#undef VENDRILL_DECLARE_FIELD

/// Reads and writes a field's file directly, without a dataset.
template <class T>
void read(const std::string& filename, typename T::ValueType& value);
template <class T>
void write(const std::string& filename, const typename T::ValueType& value);

} // namespace field

/// Selects every field of a field mask.
inline constexpr unsigned int allFieldsMask = 0xFFFFFFFFu;
