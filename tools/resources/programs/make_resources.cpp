// Makes the resource folders from the open models: make_resources MODELS_FOLDER RESOURCES_FOLDER
//
// Everything is made in plain form in a scratch folder first, then stored through the library's enciphered resource
// manager, so that the library finds its files under their stored names.

#include "resources/FaceNetworks.h"
#include "resources/ResourceFolder.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "Usage: make_resources MODELS_FOLDER RESOURCES_FOLDER\n";
        return 2;
    }
    try {
        const vendrill::resources::ScratchFolder plain("make_resources");
        vendrill::resources::makeFaceAnalysisResources(argv[1], plain.path() + "/face_analysis");
        vendrill::resources::makeAttributeResources(argv[1], plain.path());
        vendrill::resources::storeResources(plain, argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "make_resources: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
