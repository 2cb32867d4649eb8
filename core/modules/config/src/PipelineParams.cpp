/*
 * Builds the full set of scan processing parameters from a dataset folder and a configuration,
 * default or fast. The first init reads the dataset's flags and image size, then calls the second,
 * which lays down values in layers: constructed defaults, common values, the fast configuration if
 * chosen, and the dataset flags. Later layers overwrite earlier ones, so the order of the calls
 * decides the result. The first init then applies its device and EEG overrides on top, because the
 * layers would otherwise reset them.
 */
#include "config/PipelineParams.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/ImageSizes.h"
#include "io/ClientInfo.h"
#include "io/ScanChecks.h"
#include "utils/PinholeCamera.h"

#include <limits>

using vendrill::DeviceType;
using vendrill::PipelineType;

// The position of a name is cast to PipelineConfig and back, so the order here must follow the
// values of that enum.
const std::array<std::string, 2> PipelineConfigName = {"default", "fast"};

namespace {

constexpr std::uint64_t eegSimplificationFaces = 500000;
constexpr int commonTextureSize = 4096;
constexpr int commonValue8 = 512;

} // namespace

// An unknown name is logged and treated as the default configuration, so callers always get a
// usable value.
PipelineConfig string2pipelineConfig(const std::string& name)
{
    for (std::size_t i = 0; i < PipelineConfigName.size(); ++i)
        if (PipelineConfigName[i] == name)
            return static_cast<PipelineConfig>(i);
    LOG(ERROR) << "cannot recognize name of pipeline config: " << name;
    LOG(ERROR) << "fall back to default config";
    return PipelineConfig::defaultConfig;
}

// The cast to int allows a negative value to be caught; anything outside the table gives empty
// text.
std::string pipelineConfig2string(PipelineConfig config)
{
    const auto index = static_cast<int>(config);
    if (index < 0 || index >= static_cast<int>(PipelineConfigName.size())) {
        LOG(ERROR) << "invalid pipeline config: " << index;
        return {};
    }
    return PipelineConfigName[static_cast<std::size_t>(index)];
}

PipelineConfig getConfigFromArgs(int argc, char** argv)
{
    PipelineConfig config = PipelineConfig::defaultConfig;
    // Starts at 2, so an option in argv[1] is not seen. If --config is repeated, the last one
    // wins.
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--config") {
            // Steps onto the option's value and checks that there is one: for {"app", "data",
            // "--config", "fast"}, i goes from 2 to 3 and "fast" is read.
            CHECK(++i < argc);
            config = string2pipelineConfig(argv[i]);
        }
    }
    LOG(INFO) << "used config: " << pipelineConfig2string(config);
    return config;
}

PipelineParams::PipelineParams(const PipelineConfig& config, const std::string& datasetFolder)
{
    init(config, datasetFolder);
}

// Everything the second init depends on, above all pipelineType, deviceType and the dataset flags,
// has to be read before it is called.
void PipelineParams::init(const PipelineConfig& config, const std::string& datasetFolder)
{
    using namespace vendrill;
    startDeviceOrientation = importStartDeviceOrientation(datasetFolder);
    deviceType = importDeviceType(datasetFolder);
    importPrintingPreparationParams(datasetFolder, printingPreparation);
    useOnlineMesh = importUseOnlineMesh(datasetFolder);
    usedPlatformCamera = importUsedPlatformCamera(datasetFolder);
    isPemrick = importIsPemrick(datasetFolder);
    isHalvorn = importIsHalvorn(datasetFolder);
    isScanningBox = importIsScanningBox(datasetFolder);
    isScanPartial = importIsScanPartial(datasetFolder);
    removeArms = importRemoveArms(datasetFolder);
    onlineMeshEncrypted = importOnlineMeshEncrypted(datasetFolder);
    const int bodyType = importAlignBodyType(datasetFolder);
    // Only 1 and 2 are kept; any other number from the dataset counts as 0.
    alignBodyType = bodyType == 1 || bodyType == 2 ? bodyType : 0;

    // Cleared first so that a second init on the same object does not keep bundles of the previous
    // dataset. The fast configuration leaves the list empty.
    additionalBundles.clear();
    if (config == PipelineConfig::defaultConfig)
        importAdditionalBundlesList(datasetFolder, additionalBundles);

    pipelineType = determinePipelineType(datasetFolder);
    needEncryption = checkEncryption(deviceType, datasetFolder);
    // Needs pipelineType from just above; for the object pipeline the dataset is not asked.
    detectEyewareFeatures =
        pipelineType == PipelineType::objectPipeline ? false : importDetectEyewareFeatures(datasetFolder);

    CHECK(!datasetFolder.empty());
    // Serves only to obtain the image size passed on below; the camera itself is not kept.
    PinholeCamera depthCamera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
    depthCamera.read(datasetFolder + "/" + filenames::intrinsicsDepthFilename);

    const bool isHead = pipelineType == PipelineType::facePipeline || pipelineType == PipelineType::fullBodyPipeline;
    // rfind with position 0 tests whether the name starts with "iPad". Without online face data, a
    // face or full body scan from such a device is processed as full body.
    const bool overrideForDevice =
        !importUseOnlineFace(datasetFolder) && deviceType2string(deviceType).rfind("iPad", 0) == 0 && isHead;
    if (overrideForDevice) {
        LOG(WARNING) << "Temporary code for environment mode in iOS app v4.0!";
        // Must come before the second init, which chooses the mesher, texture and full body values
        // by this type.
        pipelineType = PipelineType::fullBodyPipeline;
    }

    init(config, depthCamera.imageSize);

    // Repeated after the second init on purpose: it rebuilds mesher and sets option1 to false and
    // option2 to true, which would undo these assignments.
    if (overrideForDevice) {
        if (config == PipelineConfig::fast)
            mesher.addBottomPoints.enabled = false;
        option1 = true;
        option2 = false;
        mesher.joinedCloud.value5 = std::numeric_limits<float>::infinity();
    }

    // Also has to follow the second init, which clears scanForEEG.
    if (importScanForEEG(datasetFolder)) {
        simplificationWeights.enabled = false;
        auto& rules = mesher.processMesh.simplificationRules;
        if (!rules.empty()) {
            // Equal minimum and maximum pin the first rule to exactly 500000. With no rules there
            // is nothing to pin and scanForEEG stays false.
            rules[0].minCount = eegSimplificationFaces;
            rules[0].maxCount = eegSimplificationFaces;
            scanForEEG = true;
        }
    }
}

// Uses the current pipelineType, deviceType and dataset flags, so set them before calling this
// version directly. mesher is rebuilt from scratch, and changes made to it earlier are lost.
void PipelineParams::init(const PipelineConfig& config, const cv::Size& imageSize)
{
    mainParams = MainParams(pipelineType, deviceType, imageSize);
    mesher = MesherParams(mainParams);
    colorTemperatureCorrection = ColorTemperatureCorrectionParams(pipelineType);
    applyCommonValues(config);
    if (config == PipelineConfig::fast)
        applyFastConfig();
    applyDatasetFlags();
}

void PipelineParams::applyCommonValues(const PipelineConfig& /*config*/)
{
    value2 = 0;
    option15 = false;
    option16 = option17 = option18 = true;
    value6 = value7 = commonTextureSize;
    scanForEEG = false;
    option10 = true;
    option19 = true;
    option1 = false;
    value14 = 20.0f;

    const bool isFullBody = pipelineType == PipelineType::fullBodyPipeline;
    if (pipelineType == PipelineType::facePipeline || isFullBody) {
        textureMapper.option2 = true;
        textureMapper.option3 = true;
    }

    option2 = true;
    option7 = true;
    // Both are on for full body only. option6 matters again in applyDatasetFlags, where
    // textureMapper.option5 becomes its opposite.
    option3 = option6 = isFullBody;
    option4 = true;
    option5 = false;
    option8 = false;
    option9 = false;
    value1 = -1;
    option11 = false;
    option12 = false;
    option13 = true;
    option14 = true;
    value3 = IMAGE_SIZE_QXGA;
    value4 = std::numeric_limits<int>::max();
    value5 = 0;
    option20 = true;
    value8 = value9 = commonValue8;
    value10 = value11 = value12 = 1.0f;
    value13 = 0.0f;
}

// Overrides the common values for the fast configuration. It has two paths: with an online mesh it
// returns early and leaves the reconstruction settings below alone; otherwise it also reduces
// those.
void PipelineParams::applyFastConfig()
{
    const bool isObject = pipelineType == PipelineType::objectPipeline;
    const bool isFace = pipelineType == PipelineType::facePipeline;
    const bool isFullBody = pipelineType == PipelineType::fullBodyPipeline;
    const bool isRealSense = deviceType == DeviceType::intelRealSense;

    textureMapper.value2 = 10000;
    colorTemperatureCorrection.enabled = false;
    option4 = false;
    option20 = false;
    option17 = option18 = false;
    option19 = false;
    printingPreparation.printing_preparation = false;
    detectEyewareFeatures = false;
    option7 = false;
    option8 = true;
    simplificationWeights.enabled = false;
    // For RealSense the result of checkEncryption stands; for other devices it is dropped.
    if (!isRealSense)
        needEncryption = false;

    if (useOnlineMesh) {
        mesher.option3 = false;
        mesher.prepareMesh.enabled = false;
        option16 = false;
        textureMapper.option5 = true;
        textureMapper.value26 = 100;
        value1 = isFullBody ? 50 : 30;
        // option2, option3 and option6 keep their common values on this path, so option6 is still
        // true for full body.
        return;
    }

    if (!isObject)
        option9 = true;
    option2 = option3 = false;
    option6 = false;
    value2 = isObject ? 1 : 0;

    if (isRealSense) {
        value1 = isFullBody ? 40 : 20;
        mesher.normals.value2 = 0;
    } else if (isFullBody) {
        // A scan that init switched from face to full body also comes through here. The listed
        // devices lower textureMapper.value2 from the 10000 set above to 1000 or 5000; the others
        // keep 10000.
        switch (deviceType) {
        case DeviceType::iPad4_1:
        case DeviceType::iPad4_4:
        case DeviceType::iPad4_7:
            value1 = 15;
            textureMapper.value2 = 1000;
            textureMapper.value38 = IMAGE_SIZE_QXGA;
            break;
        case DeviceType::iPad5_3:
        case DeviceType::iPad5_1:
            value1 = 25;
            textureMapper.value2 = 5000;
            break;
        default: value1 = 30;
        }
    } else {
        value1 = 15;
    }

    if (!isObject)
        option11 = true;
    option12 = true;

    mesher.removeShiftedPoints.enabled = false;
    mesher.findHoles.enabled = false;
    mesher.addAuxiliaryPoints.enabled = false;
    mesher.prepareMesh.option1 = false;
    mesher.option1 = isFace;
    mesher.option2 = false;
    mesher.joinedCloud.option1 = false;

    // One depth feeds both mesher.value5 and the Poisson parameters, so the two stay equal: 8 for
    // full body, 7 otherwise.
    const int depth = isFullBody ? 8 : 7;
    mesher.value5 = depth;
    mesher.prepareMesh.poisson = PoissonReconstructionParams(depth, 4.0f, 0.0f, false);
    // Set after the assignment above, which replaces the whole poisson object.
    mesher.prepareMesh.poisson.solverDivide = 7;
    mesher.prepareMesh.option9 = true;
    mesher.prepareMesh.option8 = false;
    mesher.processMesh.enabled = false;

    if (isObject) {
        mesher.prepareMesh.option2 = false;
        mesher.prepareMesh.option4 = false;
    }

    textureMapper.value15 = 50;
    textureMapper.option2 = false;
    value3 = IMAGE_SIZE_VGA;
    value4 = IMAGE_SIZE_QVGA.width;
}

// Runs last, so what the dataset says wins over both the common and the fast values.
void PipelineParams::applyDatasetFlags()
{
    if (isPemrick) {
        simplificationWeights.enabled = false;
        mesher.prepareMesh.option2 = false;
    }
    if (isHalvorn) {
        option5 = true;
        printingPreparation.output_physical_units = vendrill::PhysicalUnits::inches;
    }
    // option6 must be final before the else branch reads it. Fast with an online full body mesh
    // shows the effect: applyFastConfig set textureMapper.option5 to true, but option6 is still
    // true, so it ends up false.
    if (isScanningBox) {
        option6 = false;
        option1 = true;
        mesher.downsample.enabled = false;
        mesher.removeShiftedPoints.option1 = true;
        mesher.addBottomPoints.value1 = 0.0f;
        mesher.addBottomPoints.option2 = true;
        mesher.value7 = 0.036f;
        mesher.prepareMesh.option1 = true;
        mesher.prepareMesh.value1 = 0.7f;
        textureMapper.option5 = true;
    } else {
        // Also replaces what the fast configuration chose for an online mesh.
        textureMapper.option5 = !option6;
    }
    if (isScanPartial)
        textureMapper.value35 = 1.0f;
    if (useOnlineMesh) {
        if (isScanPartial) {
            mesher.option3 = false;
            mesher.prepareMesh.option3 = false;
            mesher.prepareMesh.value5 = 0.2f;
            mesher.prepareMesh.value6 = 20;
            mesher.prepareMesh.value7 = 1000;
            // The only use of removeArms here, so the flag takes effect only for a partial scan
            // with an online mesh.
            mesher.prepareMesh.option10 = removeArms;
        }
        mesher.prepareMesh.value8 = 100;
        if (pipelineType == PipelineType::facePipeline)
            poisson = PoissonReconstructionParams(9, 100.0f, 0.05f, true);
        else if (pipelineType == PipelineType::fullBodyPipeline)
            poisson = PoissonReconstructionParams(10, 1000.0f, 0.05f, true);
        else
            LOG(FATAL) << "Not implemented yet!";
        option11 = pipelineType == PipelineType::fullBodyPipeline;
        option13 = false;
        // Comes after the scanning box block, which sets this option to true; with both flags on,
        // the online mesh decides and it ends false.
        mesher.prepareMesh.option1 = false;
        mesher.prepareMesh.option8 = false;
        option10 = false;
        option2 = false;
    }
    if (usedPlatformCamera)
        textureMapper.value27 = 0;
}
