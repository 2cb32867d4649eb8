/*
 * Defines the string constants from which paths to resources, avatar results and scan datasets are
 * put together; nothing here touches the disk. Each constant is an inline variable, so all source
 * files that include the header share one object. The strings are built during static
 * initialisation: a namespace-scope object may use them in its own initialiser when this header is
 * included above it. A caller takes a folder constant and a file constant, fills in the frame
 * number if the name is a mask, or appends the rest if it is a prefix, and then joins the parts.
 */
#pragma once

// The names of every file and folder that the core library reads or writes, without folders: join them with
// `pathJoin`. A name ending in '_' is a prefix; "%05d" in a mask takes the frame number as at least five digits.
// Several constants share a value because they live in different folders; they stay apart.
// The names are stored data and other programs' folder layouts: every byte counts, odd spellings included.

#include <string>

namespace filenames {

// Resource lists of a resource folder (JSON).
inline const std::string allResourceListFilename = "resources_all.json";
inline const std::string defaultResourceListFilename = "resources_default.json";
inline const std::string customResourceListFilename = "resources_customers.json";

// Morphable model, template meshes and skeleton.
inline const std::string pcaFolder = "pca";
inline const std::string pcaMeanModelFilename = "mean.ply";
// Shares its stem with pca_model.yml, so only the extension tells the two apart; cutting it off
// makes them the same name.
inline const std::string pcaBinDataFilename = "pca_model.bin";
inline const std::string pcaYmlDataFilename = "pca_model.yml";
inline const std::string pcaCoeffsFilename = "pca_coeffs.csv";
inline const std::string morphModelFolder = "morph_models";
inline const std::string matchesInfoFilename = "matches.bin";
inline const std::string templatesFolder = "templates";
inline const std::string shapeModificationsFolder = "shape_modifications";
// The name is fixed, so one folder can hold only one such mesh, and several modifications need a
// folder each. Body templates and haircuts use "mesh.ply" as well, so the folder is what
// identifies the mesh.
inline const std::string shapeModificationsFilename = "mesh.ply";
inline const std::string templateNicpFilename = "template_nicp.ply";
inline const std::string templateFullFilename = "template_full.ply";
inline const std::string templateLegacyFilename = "template_legacy.ply";
inline const std::string templateLODFilename = "template_lod.ply";
inline const std::string templateWatertightFilename = "template_watertight.ply";
inline const std::string templateAlignedWithHaircutsFilename = "template_haircuts.ply";
inline const std::string templateTransferTextureFilename = "template_transfer_texture.ply";
inline const std::string templateLandmarksFilename = "template_landmarks.ply";
inline const std::string headTemplateFilename = "template_head.ply";
inline const std::string faceTemplateFilename = "template_face.ply";
inline const std::string bodiesFolder = "bodies";
inline const std::string bodyTemplateMeshFilename = "mesh.ply";
inline const std::string bodyTemplatePoseFilename = "pose.yml";
inline const std::string templateGltfFilename = "template.gltf";
// A .gltf file names its external buffers in its own JSON, so this value has to agree with what
// the stored template says; renaming the file alone would break that reference.
inline const std::string templateGltfBufferFilename = "buffer.bin";
inline const std::string skeletonDataFilename = "skeleton.bin";
inline const std::string verticesBonesWeightsFilename = "weights.bin";
inline const std::string fbxTemplateFilename = "template.fbx";

// Texture masks, maps, overlays and layers.
inline const std::string templateMaskFilename = "template_mask.png";
inline const std::string templateSkinBlendingMaskFilename = "template_skin_blending_mask.jpg";
inline const std::string templateTeethMask = "template_teeth_mask.png";
inline const std::string ambientOcclusionsMaskFilename = "AO.jpg";
inline const std::string browsMaskFilename = "brows_mask.png";
inline const std::string eyesTemplateTextureFilename = "template_eyes.png";
inline const std::string eyesTemplateMaskFilename = "template_eyes_mask.png";
inline const std::string templateMetallicMapFilename = "metallic_map.jpg";
inline const std::string templateRoughnessMapFilename = "roughness_map.jpg";
// A single folder name like the others, not a full path; it still has to be joined to the folder
// above it.
inline const std::string watermarkResourcesPath = "watermarks";
inline const std::string watermarkMask = "mask.png";
inline const std::string watermarkLogo = "logo.png";
inline const std::string bottomLogoFilename = "logo.png";
inline const std::string additionalTexturesFolder = "additional_textures";
// Texture, mask and parameters have fixed names, so each additional texture needs a folder of its
// own.
inline const std::string additionalTextureName = "texture.jpg";
inline const std::string additionalTextureMaskName = "mask.png";
inline const std::string additionalTextureEyesParametersfilename = "params.json";
inline const std::string textureLayersTmpFolder = "texture_layers";
inline const std::string textureLayersFilename = "texture_layers.psd";

// Networks of face analysis, landmarks, hair and relighting, their folders and side files.
inline const std::string deepLearingResourcesFolder = "deep_learning";
inline const std::string faceAnalysisResourcesFolder = "face_analysis";
inline const std::string fdModelBinary = "facenet.bin";
inline const std::string lmStage1 = "dan1r.bin";
// These two constants count from 1, as their files do.
inline const std::string lmStage2 = "dan2r.bin";
inline const std::string lmLandmarksInit = "initLandmarks.csv";
// The danv2 constants count from 0 but their files from 1: danv2Stage0 is "danv2_stage1r.bin", and
// the mean shapes and configurations are shifted in the same way. Building a file name from the
// constant's number would pick the wrong stage.
inline const std::string danv2Stage0 = "danv2_stage1r.bin";
inline const std::string danv2Stage1 = "danv2_stage2r.bin";
inline const std::string danv2MeanShape0 = "danv2_mean_shape1.csv";
inline const std::string danv2MeanShape1 = "danv2_mean_shape2.csv";
inline const std::string danv2Config0 = "danv2_config1.json";
inline const std::string danv2Config1 = "danv2_config2.json";
inline const std::string genderResourcesFolder = "gender_classification";
inline const std::string genderNetworkFolder = "network";
// Gender, race and age all use "network" and "model_rounded.bin", so only the classification
// folder separates them. Joining the wrong one can open another classifier's network without a
// missing-file error.
inline const std::string genderNetworkFilename = "model_rounded.bin";
inline const std::string genderCanonicLandmarksFilename = "canonic_landmarks.csv";
inline const std::string raceResourcesFolder = "race_classification";
inline const std::string raceNetworkFolder = "network";
inline const std::string raceNetworkFilename = "model_rounded.bin";
inline const std::string ageResourcesFolder = "age_classification";
inline const std::string ageNetworkFolder = "network";
inline const std::string ageNetworkFilename = "model_rounded.bin";
inline const std::string ageCanonicLandmarksFilename = "canonic_landmarks.csv";
inline const std::string hairResourcesFolder = "hair_resources";
inline const std::string hairSegmentationFolder = "hair_segmentation";
inline const std::string hairNetworkFolder = "network";
// Unlike the three classifiers above, this network is "model.bin", so the names cannot be swapped.
inline const std::string hairNetworkFilename = "model.bin";
inline const std::string hairClassificationFolder = "hair_classification";
inline const std::string hairSegCanonicLandmarksFilename = "canonic_landmarks.csv";
inline const std::string hairClassList = "haircuts_list.txt";
inline const std::string relightingFolder = "relighting";
inline const std::string relightingSmallNetFilename = "net_small_qntz.bin";

// Haircuts.
inline const std::string haircutsFolder = "haircuts";
inline const std::string haircutsListFilename = "haircuts.json";
inline const std::string hairMergedTemplateFilename = "mesh_merged.ply";
// The files of a haircut have fixed names without an identifier, so two haircuts in one folder
// would overwrite each other.
inline const std::string haircutTemplateFilename = "mesh.ply";
inline const std::string haircutPreprocessedDataFilename = "data.bin";
inline const std::string haircutTextureFilename = "texture.png";
inline const std::string haircutTextureMaskFilename = "mask.png";
inline const std::string haircutPreviewFilename = "preview.png";
// This prefix and the next two carry neither identifier nor extension; the caller has to append
// both. "model_" also begins "model_head.ply" and "model_texture.jpg", and "texture_" begins
// "texture_layers.psd", so a search by prefix alone may find more than haircuts.
inline const std::string haircutTransformedCloudFilePrefix = "cloud_";
inline const std::string haircutTransformedModelFilePrefix = "model_";
inline const std::string haircutTransformedTextureFilePrefix = "texture_";

// Blendshapes, animations and motion capture.
inline const std::string blendshapesFolder = "blendshapes";
inline const std::string blendshapesSetsListFilename = "blendshapes.json";
// Has the same value as blendshapesListFilename2 but not as blendshapesListFilename, which is
// "blendshapes_list.txt"; the similar constants are not interchangeable.
inline const std::string blendshapesNamesListFilename = "list.txt";
inline const std::string blendshapesPreprocessedModelFilename = "data.yml";
inline const std::string blendshapesDefaultFilename = "right_side.bin";
inline const std::string templateAnimationsPath = "animations";
inline const std::string templateAnimationsListFilename = "animations_list.txt";
inline const std::string motionCaptureFolder = "motion_capture";
inline const std::string blendshapesListFilename = "blendshapes_list.txt";
inline const std::string blendshapesListFilename2 = "list.txt";
inline const std::string motionCaptureSubmesh = "motion_capture_submesh.ply";
inline const std::string facialLandmarksDecompositionCoeffsFilename = "facial_landmarks.bin";
/// The same points placed for reading nods.
inline const std::string facialLandmarksNodsFilename = "facial_landmarks_nods.bin";

// Avatar inputs and results.
inline const std::string photoFilename = "photo.jpg";
inline const std::string parametersJsonFilename = "parameters.json";
inline const std::string imageFilename = "model_texture.jpg";
inline const std::string cameraFilename = "intrinsics_ios.yml";
inline const std::string poseFilename = "pose_model2image.yml";
// The description, the meshes and the texture share the stem "model" and differ only in extension.
// `getFilenameWithoutExtension` returns "model" for all of them, so it cannot serve as a key.
inline const std::string avatarInfoFilename = "model.json";
inline const std::string avatarMeshFilename = "model.ply";
inline const std::string avatarMeshOBJFilename = "model.obj";
inline const std::string avatarMeshFbxFilename = "model.fbx";
inline const std::string avatarMeshGltfFilename = "model.gltf";
inline const std::string avatarBufferGltfFilename = "buffer.bin";
inline const std::string animationsBufferGltfFilename = "animations.bin";
inline const std::string avatarTextureFilename = "model.jpg";
inline const std::string avatarSlightlyCartoonishTextureFilename = "slightly_cartoonish_texture.jpg";
inline const std::string avatarSmoothEyelashesTextureFilename = "smooth_eyelashes_texture.jpg";
inline const std::string avatarParametricCartoonishTextureFilename = "cartoonish_texture.jpg";
inline const std::string avatarLipsMaskFilename = "lips_mask.png";
inline const std::string outputMeshFilename = "model_head.ply";
inline const std::string outputTextureFilename = "model_head.jpg";
// In capitals, unlike the other folder names; on a case-sensitive file system "lod" would be a
// different folder.
inline const std::string LODFolder = "LOD";

// Scan dataset: files of the whole dataset, per-frame masks and name prefixes.
inline const std::string bundleInfoFilename = "bundle_info.json";
inline const std::string clientInfoFilename = "client_info.json";
inline const std::string resultInfoFilename = "result_information.json";
// A global dataset field prints its mask with 0, so a '%' in a name used that way would be taken
// for a conversion.
inline const std::string miscellaneousDataFilename = "miscellaneous_data.json";
inline const std::string intrinsicsBgrFilename = "intrinsics_ios.yml";
inline const std::string intrinsicsDepthFilename = "intrinsics_depth.yml";
inline const std::string extrinsicsDepth2bgrFilename = "extrinsics_depth2bgr.yml";
inline const std::string poseCube2firstDepthFilename = "pose_cube2firstDepth.xml";
inline const std::string volumeSizeFilename = "volume_size.yml";
inline const std::string onlineFaceFilename = "online_face.yml";
inline const std::string planeCoeffsFilename = "planeCoeffs.yml";
// Frame 7 gives "bgr_image_00007.jpg" and frame 123456 gives "bgr_image_123456.jpg". Sorted
// listings follow the frame order only up to 99999, because "100000" sorts before "99999".
inline const std::string bgrImageFileMask = "bgr_image_%05d.jpg";
inline const std::string originalBgrImageFileMask = "ios_image_%05d.jpg";
// Belongs to originalBgrImageFileMask, not to bgrImageFileMask, whose files start with
// "bgr_image_". A prefix and its mask have to change together, or a search stops finding the
// frames.
inline const std::string brgImageFilePrefix = "ios_image_";
// PNG is lossless and can hold 16-bit samples; JPEG would alter the depth values.
inline const std::string depthImageFileMask = "depth_%05d.png";
inline const std::string depthImageFilePrefix = "depth_";
inline const std::string depthMaskObjsectFileMask = "mask_object_%05d.png";
inline const std::string depthMaskSupportPlaneFileMask = "mask_support_plane_%05d.png";
inline const std::string bgrMaskObjsectFileMask = "ios_mask_object_%05d.png";
inline const std::string bgrPoseFileMask = "pose_%05d.xml";
// Also begins names that hold no frame number, such as "pose_model2firstBgr.xml", so a search by
// this prefix must check that digits follow.
inline const std::string bgrPoseFilePrefix = "pose_";
inline const std::string depthPlaneCoeffsFileMask = "planeCoeffs_%05d.yml";
inline const std::string bgrFaseFileMask = "face_%05d.yml";
// Differs from the mask above by one letter. The underscore keeps them apart: "faces_00000.yml"
// does not start with "face_".
inline const std::string detectedFacesFileMask = "faces_%05d.yml";
// This is bgrFaseFileMask filled in with frame 0, written out by hand, so a change to that mask
// has to be repeated here.
inline const std::string bgrFirstFaseFilename = "face_00000.yml";
inline const std::string depthMaskVolumeFileMask = "mask_volume_%05d.png";
inline const std::string depthMaskNearBottomFileMask = "mask_near_bottom_%05d.png";
// Some mesh names mix capitals into the words where others use underscores; the case must match
// exactly on a case-sensitive file system.
inline const std::string onlineSuperresolutionMeshFilename = "onlineMesh.ply";
inline const std::string lowResOnlineMeshFilename = "lowResOnlineMesh.ply";
inline const std::string poseOnlineSuperresolutionMesh2firstBgrFilename = "pose_onlineMesh2firstBgr.xml";
inline const std::string highResMeshFilename = "highResMesh.ply";
inline const std::string modelMeshFilename = "model_mesh.ply";
// The same value as imageFilename, so a scan's texture and an avatar's image would collide if both
// were written to one folder.
inline const std::string modelTextureFilename = "model_texture.jpg";
inline const std::string poseModel2firstBgrFilename = "pose_model2firstBgr.xml";
inline const std::string archiveFilename = "archive.zip";
inline const std::string additionalServerInfoFilename = "additional_server_info.json";
inline const std::string testImagesFilename = "testImages.txt";
inline const std::string previewFilename = "model_preview.png";
inline const std::string scanningParamsFilename = "scanning_params.json";

} // namespace filenames
