// Makes the head template's resources from the open body: make_templates BODY_PACKAGE RESOURCES_FOLDER
//
// The files are made in plain form in a scratch folder, checked, then stored through the library's enciphered
// resource manager beside the resources that other programs store into the same folder.

#include "resources/HeadTemplate.h"
#include "resources/OpenBody.h"
#include "resources/ResourceFolder.h"
#include "resources/TemplateImages.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

/// A fresh scratch folder, removed on every exit.
class ScratchFolder {
public:
    ScratchFolder() : path_(std::filesystem::temp_directory_path() / ("make_templates-" + std::to_string(::getpid())))
    {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "Usage: make_templates BODY_PACKAGE RESOURCES_FOLDER\n";
        return 2;
    }
    try {
        const vendrill::resources::OpenBody body(argv[1]);
        const vendrill::resources::HeadTemplate head = vendrill::resources::buildHeadTemplate(body);
        vendrill::resources::checkHeadTemplate(head);
        const vendrill::resources::TemplateImages images = vendrill::resources::paintTemplateImages(head);
        vendrill::resources::checkTemplateImages(head, images);
        const ScratchFolder plain;
        vendrill::resources::writeTemplateFiles(head, images, plain.path());

        using vendrill::resources::TemplateLayout;
        const vendrill::resources::HeadTemplate legacy = withLayout(head, TemplateLayout::legacy);
        vendrill::resources::checkHeadTemplate(legacy);
        const vendrill::resources::TemplateImages legacyImages = vendrill::resources::paintTemplateImages(legacy);
        vendrill::resources::checkTemplateImages(legacy, legacyImages, TemplateLayout::legacy);
        vendrill::resources::writeLegacyTemplateFiles(legacy, legacyImages, plain.path());
        vendrill::resources::writeFigureFiles(plain.path());
        vendrill::resources::storeResources(plain.path(), argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "make_templates: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
