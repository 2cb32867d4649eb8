/*
 * Holds the tunable values of the meshing, texturing, detection and colour steps as plain records
 * with public fields. A `MainParams` goes into the constructors of the scan-dependent records, and
 * `MesherParams` gathers most of these beside its own copy of it. What a constructor derives is
 * fixed at that moment: changing a `MainParams` afterwards updates no record, so another device or
 * image size calls for building the records again.
 */
#pragma once

// Settings of the depth-sensor scanning steps. Each record's constructor sets every default; the defaults that depend
// on the scan read a `MainParams`. Fields whose role no caller inside the library shows are numbered within their
// record (`option1`, `value1`, ...), in field order. Lengths are in metres.

#include "base/Types.h"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

/// What the step records are built for: the scan's pipeline, its device and the depth image size.
struct MainParams {
    // There is no default constructor, so a holder has to name all three values. `PipelineParams`
    // starts with an unknown pipeline and device and 640 x 480.
    MainParams(vendrill::PipelineType pipelineType, vendrill::DeviceType deviceType, cv::Size imageSize)
        : pipelineType(pipelineType), deviceType(deviceType), imageSize(imageSize)
    {}
    vendrill::PipelineType pipelineType;
    vendrill::DeviceType deviceType;
    cv::Size imageSize;
};

struct ComputeNormalsByDepthParams {
    // `enabled` and `value1` have no initialiser, so their values must come from this constructor.
    // A field added in the same way but not set there would hold an indeterminate value.
    explicit ComputeNormalsByDepthParams(MainParams mainParams);
    bool enabled;
    int value1;
    int value2 = 2;
};

// Without a constructor, these initialisers are the complete defaults and do not depend on the
// scan; a holder that needs other values assigns them after building.
struct JoinedCloudCollectorParams {
    int value1 = 50;
    float value2 = 3.0f;
    bool option1 = true;
    float value3 = 0.002f;
    int value4 = 1000;
    float value5 = 0.16f;
    int value6 = 1;
    int value7 = 3;
    double value8 = 121.0;
    float value9 = 0.1f;
    std::size_t value10 = 10000;
    float value11 = 10.0f;
};

struct DownsamplePointCloudParams {
    explicit DownsamplePointCloudParams(MainParams mainParams);
    bool enabled = true;
    float value1;
    float value2 = 0.0005f;
    float value3 = 0.0036f;
    float value4 = 0.5f;
    float value5 = 0.95f;
    std::size_t value6 = 10000;
    std::size_t value7 = 1500000;
};

struct RemoveShiftedPointsParams {
    explicit RemoveShiftedPointsParams(MainParams mainParams);
    bool enabled = true;
    bool option1;
    float value1;
    float value2 = 0.01f;
    float value3 = 0.01f;
    float value4 = 0.1f;
    bool option2 = true;
    float value5 = 0.007f;
    bool option3 = true;
    float value6 = 0.2f;
};

struct AddBottomPointsParams {
    // Four fields are left to this constructor: `enabled`, `value2`, `option1` and `value5`.
    explicit AddBottomPointsParams(MainParams mainParams);
    bool enabled;
    float value1 = -0.002f;
    int value2;
    float value3 = 0.01f;
    bool option1;
    float value4 = 0.0f;
    float value5;
    float value6 = 0.01f;
    float value7 = 0.001f;
    int value8 = 40;
    float value9 = 15.0f;
    bool option2 = false;
};

struct FindHolesParams {
    explicit FindHolesParams(MainParams mainParams);
    // An initialiser here gives way to the constructor's initialiser list if that names the field,
    // so look at both places before changing a default.
    bool enabled = false;
    std::size_t value1 = 3;
    std::size_t value2 = 10;
    float value3 = 0.5f;
    float value4 = 0.001f;
};

struct AddAuxiliaryPointsParams {
    explicit AddAuxiliaryPointsParams(MainParams mainParams);
    bool enabled;
    float value1 = -0.002f;
    float value2 = 0.005f;
    float value3 = 1.35f;
    float value4 = 0.0004f;
    float value5 = 0.001f;
    float value6 = 0.005f;
    int value7 = 10;
    float value8 = 0.2f;
    int value9 = 1;
    int value10 = 2;
    float value11 = 0.05f;
    float value12 = 1000.0f;
    float value13 = 1.0f;
    float value14 = 0.3f;
    float value15 = 0.001f;
    float value16 = 30.0f;
};

/// Not held by `MesherParams`.
struct RemoveThinSurfacesParams {
    explicit RemoveThinSurfacesParams(MainParams mainParams);
    bool enabled = false;
    float value1 = 0.0035f;
    int value2 = 8;
};

/// Settings of the Poisson surface reconstruction. The octree depth is clamped to 6..12.
struct PoissonReconstructionParams {
    // Every argument has a default, so this is also the default constructor: a plain record asks
    // for depth 9, 4.0, 0.0 and true. Being explicit, it keeps a bare int from turning into a
    // record.
    explicit PoissonReconstructionParams(int depth = 9, float value1 = 4.0f, float value2 = 0.0f, bool option1 = true);
    int depth;
    float value1;
    float value2;
    bool option1;
    // Set while the record is built, like `maxSolveDepth`. Assigning `depth` later changes neither
    // of them and does not pass through the clamp.
    int kernelDepth;
    int maxSolveDepth;
    int solverDivide = 8;
    int isoDivide = 8;
    /// OpenCV's thread count when the record was built.
    int threads;
    int adaptiveExponent = 1;
    int boundaryType = 1;
    int minIters = 24;
    int fixedIters = -1;
    float solverAccuracy = 0.001f;
    float scale = 1.1f;
    // One below the smallest depth the clamp allows, so a freshly built record has `minDepth` <
    // `depth`.
    int minDepth = 5;
    bool option2 = false;
    bool option3 = false;
};

struct PrepareMeshParams {
    explicit PrepareMeshParams(MainParams mainParams);
    bool enabled = true;
    bool option1;
    float value1;
    bool option2 = true;
    bool option3 = true;
    float value2;
    float value3 = 2.0f;
    float value4 = 4.0f;
    float value5 = 0.0f;
    int value6 = -1;
    std::size_t value7 = 0;
    bool option4 = true;
    bool option5;
    std::size_t value8 = 0;
    float value9 = 0.05f;
    bool option6 = false;
    bool option7 = false;
    bool option8 = true;
    std::size_t value10 = 3;
    bool option9 = false;
    // Separate from `MesherParams::poisson`: a change to one does not reach the other. Depth 8
    // lies within 6..12, so the clamp leaves it alone.
    PoissonReconstructionParams poisson{8, 1.0f, 0.0f, false};
    bool option10 = false;
};

struct ProcessMeshParams {
    explicit ProcessMeshParams(MainParams mainParams);
    bool enabled;
    float value1 = -0.001f;
    float value2 = 0.0001f;
    // Owned by the record: copying the record, or the `MesherParams` around it, copies the rules
    // too.
    std::vector<vendrill::SimplificationRule> simplificationRules;
    bool option1 = false;
    float value3 = 0.1f;
};

/// The step records of meshing, built together for one scan.
struct MesherParams {
    explicit MesherParams(const MainParams& mainParams);
    // Members are initialised in declaration order, whatever order a constructor lists them in.
    // This one comes first, so the records below may be built from it; moving it down would let
    // them read it before it is set.
    MainParams mainParams;
    ComputeNormalsByDepthParams normals;
    JoinedCloudCollectorParams joinedCloud;
    DownsamplePointCloudParams downsample;
    RemoveShiftedPointsParams removeShiftedPoints;
    AddBottomPointsParams addBottomPoints;
    PoissonReconstructionParams poisson;
    FindHolesParams findHoles;
    AddAuxiliaryPointsParams addAuxiliaryPoints;
    PrepareMeshParams prepareMesh;
    ProcessMeshParams processMesh;
    std::size_t value1 = 10000;
    float value2 = 10.0f;
    float value3;
    int value4 = 9;
    int value5 = 10;
    float value6;
    float value7;
    float value8;
    bool option1 = true;
    bool option2 = true;
    bool option3 = true;
};

// No field here is derived from a `MainParams`, so a value that should follow the pipeline or
// device has to be assigned by the holder after construction.
struct TextureMapperParams {
    int value1 = 42;
    std::size_t value2 = 10000;
    float value3 = 100000000.0f;
    float value4 = 1000.0f;
    int value5 = 100000000;
    int value6 = 10;
    float value7 = 0.2f;
    float value8 = 1.25f;
    bool option1 = false;
    int value9 = 0;
    int value10 = 1;
    float value11 = 0.1f;
    float value12 = -0.25f;
    std::size_t value13 = 2;
    int value14 = 1;
    int value15 = 1000;
    int value16 = 10;
    float value17 = 1.2f;
    int value18 = 64;
    float value19 = 100.0f;
    float value20 = 50.0f;
    float value21 = 0.05f;
    float value22 = 0.5f;
    bool option2 = false;
    int value23 = 4;
    float value24 = 0.05f;
    bool option3 = false;
    float value25 = 0.01f;
    bool option4 = true;
    int value26 = 300;
    int value27 = -1;
    int value28 = 100;
    int value29 = 100;
    double value30 = 255.0;
    std::int64_t value31 = 0;
    std::int64_t value32 = 0;
    std::int64_t value33 = 0;
    bool option5 = false;
    bool option6 = true;
    std::int64_t value34 = 0;
    float value35 = 50.0f;
    float value36 = 10.0f;
    float value37 = 10.0f;
    cv::Size value38{0, 0};
};

struct EyewareLandmarksDetectionParams {
    float value1 = 0.8660254f;
    float value2 = 100.0f;
    float value3 = 1.1f;
    int value4 = 1;
    float value5 = 0.551f;
    float value6 = 0.126f;
    float value7 = 0.5f;
    float value8 = 0.5f;
    float value9 = 0.99f;
    float value10 = 0.005f;
    std::size_t value11 = 2;
    float value12 = 0.1f;
    float value13 = 0.2f;
};

/// The correction of a photo's colour temperature toward `referenceTemperature` (kelvin).
struct ColorTemperatureCorrectionParams {
    // Takes the pipeline type alone, and `enabled` is the one field without an initialiser.
    // `PipelineParams` first builds this record for an unknown pipeline, so it has to be built
    // again once the type is known.
    explicit ColorTemperatureCorrectionParams(vendrill::PipelineType pipelineType);
    bool enabled;
    float referenceTemperature = 5000.0f;
    cv::Vec4f coefficients{178.0914f, 76.71563f, 152.456f, -152.32465f};
};
