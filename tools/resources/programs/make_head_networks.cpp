// Makes the head networks from the open body's mean head and stores them into a resource folder:
// make_head_networks OPEN_BODY_FOLDER RESOURCES_FOLDER [PLAIN_FOLDER]
//
// PLAIN_FOLDER, when given, keeps the plain files and "head_grid.bin", the head grid as float32 values per cell: the
// point (x, y, z), the sample position (x, y) and the blur.

#include "resources/HeadNetworks.h"
#include "resources/MeanHead.h"
#include "resources/ResourceFolder.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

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
    if (argc != 3 && argc != 4) {
        std::cerr << "Usage: make_head_networks OPEN_BODY_FOLDER RESOURCES_FOLDER [PLAIN_FOLDER]\n";
        return 2;
    }
    try {
        using namespace vendrill::resources;
        const OpenBody body(argv[1]);
        const HeadGrid grid = meanHeadGrid(body);
        const std::vector<HeadShapeMode> modes = basicShapeModes(grid);
        const ScratchFolder plain("make_head_networks");
        const std::filesystem::path networks = std::filesystem::path(plain.path()) / "deep_learning";
        std::filesystem::create_directories(networks);
        const std::vector<ConvertedLayer> full = buildHeadNetwork(grid, modes);
        writeConvertedNetwork((networks / "net.bin").string(), full);
        writeConvertedNetwork((networks / "netc.bin").string(), buildHeadNetwork(grid, modes, WeightType::uint8));
        writeConvertedNetwork((networks / "net_fast.bin").string(), buildFastHeadNetwork(grid, modes));
        writeConvertedNetwork((networks / "smile_removal_net.bin").string(), buildSmileRemovalPassThrough());
        std::filesystem::create_directories(std::filesystem::path(plain.path()) / "relighting");
        writeConvertedNetwork((std::filesystem::path(plain.path()) / "relighting" / "net_small_qntz.bin").string(),
                              buildRelightingPassThrough());
        storeResources(plain.path(), argv[2]);
        if (argc == 4) {
            std::filesystem::create_directories(argv[3]);
            std::filesystem::copy(plain.path(), argv[3],
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing);
            writeGrid((std::filesystem::path(argv[3]) / "head_grid.bin").string(), grid);
        }
    } catch (const std::exception& error) {
        std::cerr << "make_head_networks: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
