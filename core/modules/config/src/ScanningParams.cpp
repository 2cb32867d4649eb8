/*
 * Derives the settings of the meshing steps from the pipeline type, the device type and the image
 * size of a scan. The constructors choose their values through the small predicates below.
 * MesherParams passes the same MainParams on to the settings of the single steps, then adjusts
 * joinedCloud in its body, where the order of the assignments matters.
 */
#include "config/ScanningParams.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <limits>

using vendrill::DeviceType;
using vendrill::PipelineType;

namespace {

// With depth held to 6 to 12, kernelDepth stays within 4 to 10.
constexpr int minPoissonDepth = 6;
constexpr int maxPoissonDepth = 12;

bool isObject(const MainParams& m)
{
    return m.pipelineType == PipelineType::objectPipeline;
}
bool isFace(const MainParams& m)
{
    return m.pipelineType == PipelineType::facePipeline;
}
bool isFullBody(const MainParams& m)
{
    return m.pipelineType == PipelineType::fullBodyPipeline;
}
bool isEnvironment(const MainParams& m)
{
    return m.pipelineType == PipelineType::environmentPipeline;
}
bool isHead(const MainParams& m)
{
    return isFace(m) || isFullBody(m);
}
bool isRealSense(const MainParams& m)
{
    return m.deviceType == DeviceType::intelRealSense;
}

} // namespace

// The width is matched exactly, not as a threshold: 640 and 628 give 5, while 1280 gives 3 just as
// 320 does.
ComputeNormalsByDepthParams::ComputeNormalsByDepthParams(MainParams m)
    : enabled(isFullBody(m)), value1(m.imageSize.width == 640 || m.imageSize.width == 628 ? 5 : 3)
{}

// NaN is unequal even to itself, so this value can be recognised with std::isnan but not with ==.
DownsamplePointCloudParams::DownsamplePointCloudParams(MainParams /*m*/)
    : value1(std::numeric_limits<float>::quiet_NaN())
{}

RemoveShiftedPointsParams::RemoveShiftedPointsParams(MainParams m)
    : option1(isObject(m)), value1(isFullBody(m) ? 0.25f : 1.0f)
{}

AddBottomPointsParams::AddBottomPointsParams(MainParams m)
    : enabled(!isEnvironment(m)), value2(isHead(m) ? 100 : -1), option1(isHead(m)), value5(isHead(m) ? 0.06f : 0.04f)
{}

FindHolesParams::FindHolesParams(MainParams /*m*/) {}

AddAuxiliaryPointsParams::AddAuxiliaryPointsParams(MainParams m) : enabled(!isEnvironment(m)) {}

RemoveThinSurfacesParams::RemoveThinSurfacesParams(MainParams /*m*/) {}

// this->depth is the clamped member, whereas plain depth is the raw argument: 20 gives depth 12,
// kernelDepth 10 and maxSolveDepth 12. Members are initialised in the order of their declaration,
// so depth must be declared before the two derived from it. The thread count is read once, at
// construction.
PoissonReconstructionParams::PoissonReconstructionParams(int depth, float value1, float value2, bool option1)
    : depth(std::clamp(depth, minPoissonDepth, maxPoissonDepth)), value1(value1), value2(value2), option1(option1),
      kernelDepth(this->depth - 2), maxSolveDepth(this->depth), threads(cv::getNumThreads())
{}

PrepareMeshParams::PrepareMeshParams(MainParams m)
    : option1(!isEnvironment(m) && !(isRealSense(m) && isFullBody(m))),
      value1(isRealSense(m) && isFace(m) ? 0.7f : 1.0f), value2(isEnvironment(m) ? 1.0f : 0.0f), option5(isHead(m))
{}

ProcessMeshParams::ProcessMeshParams(MainParams m) : enabled(!isEnvironment(m))
{
    // The rule is chosen even for an environment scan, for which enabled is false.
    if (isFullBody(m) || isEnvironment(m))
        simplificationRules.emplace_back(200000, 200000, 0.001f, 0.00001f);
    else
        simplificationRules.emplace_back(50000, 100000, 0.00001f, 0.0000001f);
}

MesherParams::MesherParams(const MainParams& m)
    : mainParams(m), normals(m), downsample(m), removeShiftedPoints(m), addBottomPoints(m), findHoles(m),
      addAuxiliaryPoints(m), prepareMesh(m), processMesh(m), value3(isRealSense(m) && isFace(m) ? 0.1f : 0.2f),
      value6(isFullBody(m) ? 0.58f : 1.0f), value7(isRealSense(m) && isFullBody(m) ? 0.063f : 0.036f),
      value8(isObject(m) ? 0.02f : 1.0f)
{
    // This is false for a full-body scan, so the block that turns the option on must stay after
    // this line.
    joinedCloud.option1 = isObject(m);
    if (isFace(m))
        joinedCloud.value5 = 0.05f;
    if (isFullBody(m)) {
        joinedCloud.option1 = true;
        joinedCloud.value3 = 0.004f;
        joinedCloud.value4 = 8000;
        joinedCloud.value5 = 0.05f;
    }
}

// Repeats the test of isHead, since only the pipeline type is at hand here.
ColorTemperatureCorrectionParams::ColorTemperatureCorrectionParams(PipelineType pipelineType)
    : enabled(pipelineType == PipelineType::facePipeline || pipelineType == PipelineType::fullBodyPipeline)
{}
