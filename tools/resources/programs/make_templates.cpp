// Makes the head template's resources from the open body: make_templates BODY_PACKAGE RESOURCES_FOLDER
//
// The files are made in plain form in a scratch folder, checked, then stored through the library's enciphered
// resource manager beside the resources that other programs store into the same folder.

#include "resources/HeadTemplate.h"
#include "resources/OpenBody.h"
#include "resources/ResourceFolder.h"
#include "resources/TemplateImages.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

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
        const vendrill::resources::ScratchFolder plain("make_templates");
        vendrill::resources::writeTemplateFiles(head, images, plain.path());

        using vendrill::resources::TemplateLayout;
        const vendrill::resources::HeadTemplate legacy = withLayout(head, TemplateLayout::legacy);
        vendrill::resources::checkHeadTemplate(legacy);
        const vendrill::resources::TemplateImages legacyImages = vendrill::resources::paintTemplateImages(legacy);
        vendrill::resources::checkTemplateImages(legacy, legacyImages, TemplateLayout::legacy);
        vendrill::resources::writeLegacyTemplateFiles(legacy, legacyImages, plain.path());
        vendrill::resources::writeFigureFiles(plain.path());
        vendrill::resources::storeResources(plain, argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "make_templates: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
