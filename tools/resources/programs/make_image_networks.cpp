// Makes the image networks that prepare the head crop and stores them into a resource folder:
// make_image_networks SMILE_WARP RELIGHTING RESOURCES_FOLDER
//
// SMILE_WARP is the fitted smile warp (tools/training/smile.py) and RELIGHTING the trained relighting correction
// (tools/training/relight.py); "-" for either builds that network as it is constructed without training.

#include "resources/HeadNetworks.h"
#include "resources/ImageNetworks.h"
#include "resources/ResourceFolder.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "Usage: make_image_networks SMILE_WARP RELIGHTING RESOURCES_FOLDER\n";
        return 2;
    }
    try {
        using namespace vendrill::resources;
        const std::string smile = argv[1], relighting = argv[2];
        const ScratchFolder plain("make_image_networks");
        const std::filesystem::path root(plain.path());
        std::filesystem::create_directories(root / "deep_learning");
        std::filesystem::create_directories(root / "relighting");
        writeConvertedNetwork((root / "deep_learning" / "smile_removal_net.bin").string(),
                              buildSmileRemovalNetwork(smile == "-" ? smileRelaxingWarp() : readSmileWarpField(smile)));
        writeConvertedNetwork((root / "relighting" / "net_small_qntz.bin").string(),
                              relighting == "-" ? buildRelightingNetwork()
                                                : buildRelightingNetwork(readRelightingCorrection(relighting)));
        storeResources(plain, argv[3]);
    } catch (const std::exception& error) {
        std::cerr << "make_image_networks: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
