#pragma once

// The file mask of each field of a cached dataset, shared by every dataset of the process. A per-frame mask holds
// one "%05d" for the frame's global index; a global field prints its mask with 0.

#include <string>

namespace vendrill {

enum class DatasetField {
    Path,
    BgrCamera,
    DepthCamera,
    Extrinsics_depth2bgr,
    BgrImage,
    OriginalBgrImage,
    Depth16U,
    Depth32F,
    MaskObject_depthCam,
    MaskSupportPlane_depthCam,
    MaskObject_bgrCam,
    Pose_bgrCam2firstBgr,
    PlaneCoeffs_bgrCam,
    PlaneCoeffs_depthCam,
    BaseFace,
    AllDetectedFaces,
    OnlineFace,
    MiscellaneousDataField,
    HighResolutionMesh,
    TexturedMesh,
    VolumeSize,
    MaskVolume_depthCam,
    MaskNearBottom_depthCam,
    Pose_cube2firstDepth,
    Pose_model2firstBgr,
};
inline constexpr int datasetFieldCount = static_cast<int>(DatasetField::Pose_model2firstBgr) + 1;

/// Empty until `initFilenames` has run, which the library's start does once; only read after that.
const std::string& datasetFieldMask(DatasetField field);

} // namespace vendrill

/// Sets every field's mask from the shared file names. `TexturedMesh` holds two names, mesh and texture, joined by
/// ':'. Running it again leaves the same masks.
void initFilenames();
