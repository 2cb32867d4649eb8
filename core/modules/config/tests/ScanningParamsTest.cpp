/*
 * Checks the values that the settings of the scanning steps take for each kind of scan, device and
 * image size. The tests build a MainParams with scan, pass it to one of the settings or to the
 * whole MesherParams, and compare the fields that depend on it. Combinations on either side of a
 * condition are tried, so that a change to one branch shows up in a single test.
 */
#include "config/ScanningParams.h"

#include <gtest/gtest.h>

#include <cmath>

using vendrill::DeviceType;
using vendrill::PipelineType;

namespace {

// The defaults let a test name only what it varies; a call with just a pipeline is an iPad scan of
// 640 x 480.
MainParams scan(PipelineType pipeline, DeviceType device = DeviceType::iPad5_3, cv::Size size = {640, 480})
{
    return MainParams(pipeline, device, size);
}

TEST(ScanningParams, PoissonDepthIsClampedAndDerivedDepthsFollow)
{
    // 3 is raised to the lower bound 6, and kernelDepth follows the raised value: 6 - 2 = 4. Taken
    // from the argument it would be 1.
    PoissonReconstructionParams shallow(3, 1.0f, 0.0f, false);
    EXPECT_EQ(shallow.depth, 6);
    EXPECT_EQ(shallow.kernelDepth, 4);
    EXPECT_EQ(shallow.maxSolveDepth, 6);
    // 20 is cut to the upper bound 12, so kernelDepth is 10 and not 18.
    PoissonReconstructionParams deep(20, 1.0f, 0.0f, false);
    EXPECT_EQ(deep.depth, 12);
    EXPECT_EQ(deep.kernelDepth, 10);
    // The default depth lies within the bounds, so clamping does not change it.
    PoissonReconstructionParams byDefault;
    EXPECT_EQ(byDefault.depth, 9);
    EXPECT_FLOAT_EQ(byDefault.value1, 4.0f);
    EXPECT_TRUE(byDefault.option1);
}

TEST(ScanningParams, NormalsWindowFollowsTheImageWidth)
{
    // 1280 is there to show that the width is compared for equality: a larger image does not get
    // the larger value.
    for (const auto& [width, expected] : {std::pair{640, 5}, {628, 5}, {320, 3}, {1280, 3}})
        EXPECT_EQ(
            ComputeNormalsByDepthParams(scan(PipelineType::facePipeline, DeviceType::unknown, {width, 480})).value1,
            expected)
            << width;
    // The switch depends on the pipeline alone; both scans have the same width and device.
    EXPECT_TRUE(ComputeNormalsByDepthParams(scan(PipelineType::fullBodyPipeline)).enabled);
    EXPECT_FALSE(ComputeNormalsByDepthParams(scan(PipelineType::facePipeline)).enabled);
}

TEST(ScanningParams, PrepareMeshDependsOnDeviceAndPipeline)
{
    // The option goes off for this pair of device and pipeline; the next line keeps the pipeline
    // and changes the device, which turns it on again.
    EXPECT_FALSE(PrepareMeshParams(scan(PipelineType::fullBodyPipeline, DeviceType::intelRealSense)).option1);
    EXPECT_TRUE(PrepareMeshParams(scan(PipelineType::fullBodyPipeline)).option1);
    EXPECT_FLOAT_EQ(PrepareMeshParams(scan(PipelineType::facePipeline, DeviceType::intelRealSense)).value1, 0.7f);
    EXPECT_FLOAT_EQ(PrepareMeshParams(scan(PipelineType::facePipeline)).value1, 1.0f);
    const PrepareMeshParams environment(scan(PipelineType::environmentPipeline));
    EXPECT_FALSE(environment.option1);
    EXPECT_FLOAT_EQ(environment.value2, 1.0f);
    EXPECT_FALSE(environment.option5);
    // The depth here is 8, not the 9 of a default-constructed PoissonReconstructionParams, and
    // option1 is off instead of on.
    EXPECT_EQ(environment.poisson.depth, 8);
    EXPECT_FALSE(environment.poisson.option1);
}

TEST(ScanningParams, SimplificationRuleDependsOnPipeline)
{
    struct Case {
        PipelineType pipeline;
        // The names differ from those of the rule: target is compared with minCount, costLimit
        // with maxCount, curvatureOffset with costParameter and maxCost with costThreshold.
        std::uint64_t target, costLimit;
        float curvatureOffset, maxCost;
    };
    for (const Case& c : {Case{PipelineType::objectPipeline, 50000, 100000, 0.00001f, 0.0000001f},
                          Case{PipelineType::facePipeline, 50000, 100000, 0.00001f, 0.0000001f},
                          Case{PipelineType::fullBodyPipeline, 200000, 200000, 0.001f, 0.00001f},
                          Case{PipelineType::environmentPipeline, 200000, 200000, 0.001f, 0.00001f}}) {
        const ProcessMeshParams params(scan(c.pipeline));
        // ASSERT rather than EXPECT, because the test must stop before it indexes an empty list.
        ASSERT_EQ(params.simplificationRules.size(), 1u);
        const auto& rule = params.simplificationRules[0];
        EXPECT_EQ(rule.minCount, c.target);
        EXPECT_EQ(rule.maxCount, c.costLimit);
        EXPECT_FLOAT_EQ(rule.costParameter, c.curvatureOffset);
        EXPECT_FLOAT_EQ(rule.costThreshold, c.maxCost);
    }
    // The environment scan has its rule, as checked above, but the step itself is off.
    EXPECT_FALSE(ProcessMeshParams(scan(PipelineType::environmentPipeline)).enabled);
}

TEST(ScanningParams, MesherAdjustsItsStepsForTheScan)
{
    const MesherParams fullBodyRealSense(scan(PipelineType::fullBodyPipeline, DeviceType::intelRealSense));
    EXPECT_FLOAT_EQ(fullBodyRealSense.value7, 0.063f);
    EXPECT_FLOAT_EQ(fullBodyRealSense.value6, 0.58f);
    EXPECT_EQ(fullBodyRealSense.joinedCloud.value4, 8000);
    EXPECT_FLOAT_EQ(fullBodyRealSense.joinedCloud.value3, 0.004f);
    // On although this is no object scan: the full-body block of MesherParams sets it after the
    // first assignment has left it false.
    EXPECT_TRUE(fullBodyRealSense.joinedCloud.option1);
    EXPECT_FLOAT_EQ(fullBodyRealSense.removeShiftedPoints.value1, 0.25f);
    EXPECT_FALSE(fullBodyRealSense.prepareMesh.option1);

    const MesherParams faceRealSense(scan(PipelineType::facePipeline, DeviceType::intelRealSense));
    EXPECT_FLOAT_EQ(faceRealSense.value3, 0.1f);
    EXPECT_FLOAT_EQ(faceRealSense.joinedCloud.value5, 0.05f);
    // A face scan shares the 0.05 with full body but not the option.
    EXPECT_FALSE(faceRealSense.joinedCloud.option1);
    EXPECT_EQ(faceRealSense.addBottomPoints.value2, 100);

    const MesherParams object(scan(PipelineType::objectPipeline));
    EXPECT_TRUE(object.joinedCloud.option1);
    // MesherParams sets value5 for face and full-body scans only, so an object scan shows the
    // initial value of joinedCloud.
    EXPECT_FLOAT_EQ(object.joinedCloud.value5, 0.16f);
    EXPECT_FLOAT_EQ(object.value8, 0.02f);
    EXPECT_FLOAT_EQ(object.value3, 0.2f);
    EXPECT_TRUE(object.removeShiftedPoints.option1);
    // The -1 is what scans other than face and full body get, where those two have 100.
    EXPECT_EQ(object.addBottomPoints.value2, -1);
    // NaN never compares equal, so an EXPECT_EQ could not succeed here.
    EXPECT_TRUE(std::isnan(object.downsample.value1));

    const MesherParams environment(scan(PipelineType::environmentPipeline));
    // These two steps are on for the other three pipelines and off for an environment scan.
    EXPECT_FALSE(environment.addBottomPoints.enabled);
    EXPECT_FALSE(environment.addAuxiliaryPoints.enabled);
}

TEST(ScanningParams, ColourCorrectionIsOnForHeadsOnly)
{
    const ColorTemperatureCorrectionParams object(PipelineType::objectPipeline);
    const ColorTemperatureCorrectionParams face(PipelineType::facePipeline);
    EXPECT_FALSE(object.enabled);
    EXPECT_TRUE(face.enabled);
    EXPECT_TRUE(ColorTemperatureCorrectionParams(PipelineType::fullBodyPipeline).enabled);
    // The pipeline type decides only whether the correction is on; the reference and the
    // coefficients are the same either way.
    EXPECT_EQ(object.referenceTemperature, face.referenceTemperature);
    EXPECT_EQ(object.coefficients, face.coefficients);
}

} // namespace
