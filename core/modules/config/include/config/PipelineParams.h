#pragma once

// The whole-run settings of the depth-sensor scanning pipeline, built from a configuration and a dataset folder.
// Fields whose role no caller inside the library shows are numbered in field order (`option1`, `value1`, ...).

#include "base/Types.h"
#include "config/ScanningParams.h"
#include "config/SimplificationWeights.h"

#include <opencv2/core/types.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum class PipelineConfig : int { defaultConfig, fast };
extern const std::array<std::string, 2> PipelineConfigName;

/// "default" or "fast", exactly; anything else logs two errors and gives the default.
PipelineConfig string2pipelineConfig(const std::string& name);
/// The empty text, after an error line, for a value outside the table.
std::string pipelineConfig2string(PipelineConfig config);
/// The last "--config NAME" among the arguments from index 2 on; the default without one. Throws when "--config"
/// ends the list.
PipelineConfig getConfigFromArgs(int argc, char** argv);

struct PipelineParams {
    /// Reads the dataset's side files and depth camera; throws when the depth camera cannot be read.
    PipelineParams(const PipelineConfig& config, const std::string& datasetFolder);

    void init(const PipelineConfig& config, const std::string& datasetFolder);
    /// Rebuilds the step records for the held pipeline, device and `imageSize` (of the depth images), then applies
    /// the configuration and the dataset flags already held. Throws for an online mesh outside face and full body.
    void init(const PipelineConfig& config, const cv::Size& imageSize);

    vendrill::DeviceOrientation startDeviceOrientation = vendrill::DeviceOrientation::unknown;
    vendrill::DeviceType deviceType = vendrill::DeviceType::unknown;
    bool isPemrick = false;
    bool isHalvorn = false;
    bool isScanningBox = false;
    bool useOnlineMesh = false;
    bool isScanPartial = false;
    bool removeArms = false;
    int alignBodyType = 0;
    bool usedPlatformCamera = false;
    bool option1 = false;
    bool option2 = false;
    bool option3 = false;
    bool option4 = false;
    bool option5 = false;
    bool onlineMeshEncrypted = false;
    bool option6 = false;
    bool option7 = false;
    bool option8 = false;
    bool option9 = false;
    bool option10 = false;
    int value1 = 0;
    bool option11 = false;
    bool option12 = false;
    bool option13 = false;
    int value2 = 0;
    bool option14 = false;
    cv::Size value3{0, 0};
    int value4 = 0;
    std::int64_t value5 = 0;
    bool option15 = false;
    bool option16 = false;
    bool option17 = false;
    bool option18 = false;
    bool option19 = false;
    MainParams mainParams{vendrill::PipelineType::unknown, vendrill::DeviceType::unknown, cv::Size(640, 480)};
    MesherParams mesher{mainParams};
    ComputeSimplificationWeightsParams simplificationWeights;
    TextureMapperParams textureMapper;
    vendrill::PrintingPreparationParams printingPreparation;
    EyewareLandmarksDetectionParams eyewareLandmarksDetection;
    ColorTemperatureCorrectionParams colorTemperatureCorrection{vendrill::PipelineType::unknown};
    vendrill::PipelineType pipelineType = vendrill::PipelineType::unknown;
    bool needEncryption = false;
    int value6 = 0;
    int value7 = 0;
    bool scanForEEG = false;
    bool option20 = false;
    int value8 = 0;
    int value9 = 0;
    float value10 = 0;
    float value11 = 0;
    float value12 = 0;
    float value13 = 0;
    bool detectEyewareFeatures = false;
    float value14 = 0;
    PoissonReconstructionParams poisson;
    std::vector<std::string> additionalBundles;

private:
    void applyCommonValues(const PipelineConfig& config);
    void applyFastConfig();
    void applyDatasetFlags();
};
