/*
 * Pins the tables and constants of the base module: enum names in both directions, device
 * identifiers, unit factors, file-name masks, dataset field masks and pipeline subtype names. The
 * cases need no files or devices; they call the converters directly and compare literal results,
 * so a changed string or a reordered table row shows up here. Fallbacks are checked alongside the
 * normal values, since callers get an `unknown` value, an empty name or a factor of 1 for bad
 * input.
 */
#include "base/Types.h"

#include "base/DatasetFieldMasks.h"
#include "base/Filenames.h"
#include "base/ImageSizes.h"
#include "base/PipelineSubtypes.h"

#include <gmock/gmock.h>

#include <cstdio>

using namespace vendrill;

TEST(Enumerations, ValuesAndNamesConvertBothWays)
{
    EXPECT_EQ(deviceOrientation2string(DeviceOrientation::portraitUpsideDown), "portrait_upside_down");
    EXPECT_EQ(string2deviceOrientation("portrait"), DeviceOrientation::portrait);
    // Lookup is case-sensitive, so a capitalised name ends as `unknown`, just like an empty one.
    EXPECT_EQ(string2deviceOrientation("Portrait"), DeviceOrientation::unknown);
    EXPECT_EQ(string2deviceOrientation(""), DeviceOrientation::unknown);
    EXPECT_EQ(scanningType2string(ScanningType::fullBodyScanning), "full_body_scanning");
    EXPECT_EQ(string2pipelineType("environment_pipeline"), PipelineType::environmentPipeline);
    EXPECT_EQ(string2physicalUnits("centimeters"), PhysicalUnits::unknown);
    EXPECT_EQ(string2physicalUnits("centimetres"), PhysicalUnits::centimetres);
    EXPECT_EQ(modelOrientation2string(ModelOrientation::byDefault), "default");
    EXPECT_EQ(string2modelOrientation("Y"), ModelOrientation::y);

    // The number is signed, so a converter that checked the upper bound alone would let -1
    // through.
    for (const int outside : {7, -1})
        EXPECT_EQ(deviceOrientation2string(static_cast<DeviceOrientation>(outside)), "");
    EXPECT_EQ(scanningType2string(static_cast<ScanningType>(5)), "");
    EXPECT_EQ(deviceType2string(static_cast<DeviceType>(20)), "");
}

TEST(Enumerations, EveryDeviceIdentifierFindsItsType)
{
    // Several identifiers share one type, so a round trip can change the text: "iPad7,6" becomes
    // `iPad6_11`, which prints as "iPad6,11".
    EXPECT_EQ(string2deviceType("iPad4,8"), DeviceType::iPad4_7);
    EXPECT_EQ(string2deviceType("iPad7,6"), DeviceType::iPad6_11);
    EXPECT_EQ(string2deviceType("IntelRealSense D415"), DeviceType::intelRealSenseD415);
    EXPECT_EQ(string2deviceType("unknown"), DeviceType::unknown);
    EXPECT_EQ(deviceType2string(DeviceType::iPad6_11), "iPad6,11");
    EXPECT_EQ(deviceType2string(DeviceType::tangoDevice), "TangoDevice");

    // The loop below takes a row's position as the enum value, 0 to 19, so adding a device type
    // means adding its row at the same place.
    ASSERT_EQ(DeviceTypeName().size(), 20u);
    for (size_t type = 0; type < DeviceTypeName().size(); ++type)
        for (const std::string& identifier : DeviceTypeName()[type])
            EXPECT_EQ(string2deviceType(identifier), static_cast<DeviceType>(type)) << identifier;
}

TEST(Enumerations, UnitFactors)
{
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PhysicalUnits::millimeters, PhysicalUnits::meters), 0.001f);
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PhysicalUnits::meters, PhysicalUnits::inches), 1 / 0.0254f);
    // An unknown or out-of-range unit on either side leaves lengths unscaled.
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PhysicalUnits::unknown, PhysicalUnits::meters), 1.0f);
    // 0.3048 m to the foot, divided by 0.01 m to the centimetre.
    EXPECT_FLOAT_EQ(translatePhysicalUnits(PhysicalUnits::foot, PhysicalUnits::centimetres), 30.48f);
    EXPECT_EQ(translatePhysicalUnits(PhysicalUnits::millimeters, static_cast<PhysicalUnits>(6)), 1.0f);
    EXPECT_EQ(translatePhysicalUnits(static_cast<PhysicalUnits>(-1), PhysicalUnits::millimeters), 1.0f);
}

TEST(Enumerations, PrintingDefaults)
{
    const PrintingPreparationParams params;
    EXPECT_EQ(params.output_physical_units, PhysicalUnits::meters);
    EXPECT_EQ(params.model_orientation, ModelOrientation::y);
    EXPECT_EQ(modelOrientation2string(params.model_orientation), "Y");
}

TEST(Filenames, MasksFormatFrameNumbers)
{
    char name[64];
    std::snprintf(name, sizeof name, filenames::bgrImageFileMask.c_str(), 7);
    EXPECT_STREQ(name, "bgr_image_00007.jpg");
    // Frame 0 formatted through the mask has to name the same file as the separate constant.
    std::snprintf(name, sizeof name, filenames::bgrFaseFileMask.c_str(), 0);
    EXPECT_EQ(name, filenames::bgrFirstFaseFilename);
    // The width of five is a minimum: 7 is padded to 00007, while 123456 keeps its six digits.
    std::snprintf(name, sizeof name, filenames::bgrImageFileMask.c_str(), 123456);
    EXPECT_STREQ(name, "bgr_image_123456.jpg");
    EXPECT_EQ(filenames::ambientOcclusionsMaskFilename, "AO.jpg");
    EXPECT_EQ(IMAGE_SIZE_5MP, cv::Size(2592, 1936));
}

TEST(Filenames, InitialisingSetsEveryFieldMask)
{
    // The second call shows that initialising again still leaves the masks as expected.
    initFilenames();
    initFilenames();
    for (int field = 0; field < datasetFieldCount; ++field)
        EXPECT_FALSE(datasetFieldMask(static_cast<DatasetField>(field)).empty()) << field;
    EXPECT_EQ(datasetFieldMask(DatasetField::TexturedMesh), "model_mesh.ply:model_texture.jpg");
    EXPECT_EQ(datasetFieldMask(DatasetField::Path), "path.txt");
    // Float depth is computed from the 16-bit file, so both fields have to name that file.
    EXPECT_EQ(datasetFieldMask(DatasetField::Depth16U), datasetFieldMask(DatasetField::Depth32F));
    EXPECT_EQ(datasetFieldMask(DatasetField::BaseFace), "face_%05d.yml");
}

TEST(PipelineSubtypes, TablesKeepTheirOwnValues)
{
    // "base/legacy" is at 0 in this table and at 1 in the head table, so an index must not be
    // carried from one to the other.
    EXPECT_EQ(animatedFacePipelineSubtypeName[0], "base/legacy");
    EXPECT_EQ(animatedFacePipelineSubtypeName[10], "uma/male_v1");
    EXPECT_EQ(HeadPipelineSubtypeName[1], "base/legacy");
    EXPECT_EQ(HeadPipelineSubtypeName[2], "base/mobile");
}
