// Feeds arbitrary bytes to the dataset field readers, as the file of the field the first byte chooses.

#include "cached_dataset/Fields.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

template <class Field>
void readField(const std::string& path)
{
    auto value = defaultFieldValue<typename Field::ValueType>();
    try {
        field::read<Field>(path, value);
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const std::string stem =
        (std::filesystem::temp_directory_path() / ("plumora-dataset-fuzz-" + std::to_string(::getpid()))).string();
    // Stored records are read by their extension: the top bit of the choice picks JSON over YAML.
    const std::string path = stem + ((data[0] & 0x80) ? ".json" : ".yml");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    switch (data[0] % 8) {
    case 0: readField<field::BgrCamera>(path); break;
    case 1: readField<field::Extrinsics_depth2bgr>(path); break;
    case 2: readField<field::Pose_bgrCam2firstBgr>(path); break;
    case 3: readField<field::PlaneCoeffs_bgrCam>(path); break;
    case 4: readField<field::BaseFace>(path); break;
    case 5: readField<field::AllDetectedFaces>(path); break;
    case 6: readField<field::MiscellaneousDataField>(path); break;
    case 7: readField<field::VolumeSize>(path); break;
    }
    return 0;
}
