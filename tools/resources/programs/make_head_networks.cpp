// Makes the head networks from the open body's mean head and stores them into a resource folder:
// make_head_networks OPEN_BODY_FOLDER SHAPE_REGRESSOR RESOURCES_FOLDER [PLAIN_FOLDER]
//
// SHAPE_REGRESSOR is the trained regressor file that drives the head's shape, or "-" for the mean head on every photo.
// PLAIN_FOLDER, when given, keeps the plain files and "head_grid.bin", the head grid as float32 values per cell: the
// point (x, y, z), the sample position (x, y) and the blur.

#include "resources/HeadNetworks.h"
#include "resources/HeadShapeModes.h"
#include "resources/MeanHead.h"
#include "resources/ResourceFolder.h"

#include "base/WholeFile.h"
#include "head_pipeline/CachedResources.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr int headShapeModeCount = 40;

void writeGrid(const std::string& path, const vendrill::resources::HeadGrid& grid)
{
    std::ofstream out(path, std::ios::binary);
    for (std::size_t cell = 0; cell < grid.points.size(); ++cell) {
        const float values[6] = {grid.points[cell].x,  grid.points[cell].y,  grid.points[cell].z,
                                 grid.samples[cell].x, grid.samples[cell].y, grid.blur[cell]};
        out.write(reinterpret_cast<const char*>(values), sizeof values);
    }
    if (!out)
        throw std::runtime_error("Cannot write " + path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::cerr << "Usage: make_head_networks OPEN_BODY_FOLDER SHAPE_REGRESSOR RESOURCES_FOLDER [PLAIN_FOLDER]\n";
        return 2;
    }
    try {
        using namespace vendrill::resources;
        const OpenBody body(argv[1]);
        const HeadGrid grid = meanHeadGrid(body);
        const std::string shapeFile = argv[2];
        std::optional<HeadShapeRegressor> regressor;
        if (shapeFile != "-")
            regressor = readHeadShapeRegressor(shapeFile);
        const std::vector<HeadShapeMode> modes = regressor ? regressor->modes : basicShapeModes(grid);
        const auto headNetwork = [&](WeightType decoderWeights) {
            std::vector<ConvertedLayer> layers = buildHeadNetwork(grid, modes, decoderWeights);
            if (regressor)
                setHeadShapeRegressor(layers, *regressor);
            return layers;
        };
        const ScratchFolder plain("make_head_networks");
        const std::filesystem::path networks = std::filesystem::path(plain.path()) / "deep_learning";
        std::filesystem::create_directories(networks);
        writeConvertedNetwork((networks / "net.bin").string(), headNetwork(WeightType::uint16));
        writeConvertedNetwork((networks / "netc.bin").string(), headNetwork(WeightType::uint8));
        // The reduced network's regressor has another topology and stays untrained.
        writeConvertedNetwork((networks / "net_fast.bin").string(), buildFastHeadNetwork(grid, basicShapeModes(grid)));
        // The head's shape modes, which the pipeline fits to the photo's face points.
        const std::string shapeModes =
            vendrill::serializeHeadShapeModes(buildHeadShapeModes(body, grid, headShapeModeCount));
        vendrill::writeFileAtomically((networks / vendrill::headShapeModesFilename).string(), shapeModes);
        storeResources(plain, argv[3]);
        if (argc == 5) {
            std::filesystem::create_directories(argv[4]);
            std::filesystem::copy(plain.path(), argv[4],
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing);
            writeGrid((std::filesystem::path(argv[4]) / "head_grid.bin").string(), grid);
        }
    } catch (const std::exception& error) {
        std::cerr << "make_head_networks: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
