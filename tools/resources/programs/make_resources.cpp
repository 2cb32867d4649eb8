// Makes the resource folders from the open models: make_resources MODELS_FOLDER RESOURCES_FOLDER

#include "resources/FaceNetworks.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "Usage: make_resources MODELS_FOLDER RESOURCES_FOLDER\n";
        return 2;
    }
    try {
        vendrill::resources::makeFaceAnalysisResources(argv[1], std::string(argv[2]) + "/face_analysis");
        vendrill::resources::makeAttributeResources(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "make_resources: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
