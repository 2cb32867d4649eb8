#include "base/DatasetFieldMasks.h"

#include "base/Filenames.h"

#include <array>

namespace vendrill {
namespace {

std::array<std::string, datasetFieldCount>& masks()
{
    static std::array<std::string, datasetFieldCount> table;
    return table;
}

void setMask(DatasetField field, std::string mask)
{
    masks()[static_cast<size_t>(field)] = std::move(mask);
}

} // namespace

const std::string& datasetFieldMask(DatasetField field)
{
    return masks().at(static_cast<size_t>(field));
}

} // namespace vendrill

void initFilenames()
{
    using enum vendrill::DatasetField;
    using vendrill::setMask;
    setMask(Path, "path.txt");
    setMask(BgrCamera, filenames::intrinsicsBgrFilename);
    setMask(DepthCamera, filenames::intrinsicsDepthFilename);
    setMask(Extrinsics_depth2bgr, filenames::extrinsicsDepth2bgrFilename);
    setMask(BgrImage, filenames::bgrImageFileMask);
    setMask(OriginalBgrImage, filenames::originalBgrImageFileMask);
    setMask(Depth16U, filenames::depthImageFileMask);
    setMask(Depth32F, filenames::depthImageFileMask);
    setMask(MaskObject_depthCam, filenames::depthMaskObjsectFileMask);
    setMask(MaskSupportPlane_depthCam, filenames::depthMaskSupportPlaneFileMask);
    setMask(MaskObject_bgrCam, filenames::bgrMaskObjsectFileMask);
    setMask(Pose_bgrCam2firstBgr, filenames::bgrPoseFileMask);
    setMask(PlaneCoeffs_bgrCam, filenames::planeCoeffsFilename);
    setMask(PlaneCoeffs_depthCam, filenames::depthPlaneCoeffsFileMask);
    setMask(BaseFace, filenames::bgrFaseFileMask);
    setMask(AllDetectedFaces, filenames::detectedFacesFileMask);
    setMask(OnlineFace, filenames::onlineFaceFilename);
    setMask(MiscellaneousDataField, filenames::miscellaneousDataFilename);
    setMask(HighResolutionMesh, filenames::highResMeshFilename);
    setMask(TexturedMesh, filenames::modelMeshFilename + ":" + filenames::modelTextureFilename);
    setMask(VolumeSize, filenames::volumeSizeFilename);
    setMask(MaskVolume_depthCam, filenames::depthMaskVolumeFileMask);
    setMask(MaskNearBottom_depthCam, filenames::depthMaskNearBottomFileMask);
    setMask(Pose_cube2firstDepth, filenames::poseCube2firstDepthFilename);
    setMask(Pose_model2firstBgr, filenames::poseModel2firstBgrFilename);
}
