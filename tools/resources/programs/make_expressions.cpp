// Makes the head's expression sets, the face tracker's motion-capture files and the head pipeline's resource list:
// make_expressions BODY_FOLDER RESOURCES_FOLDER [SHEET.png]
//
// Everything is made in plain form in a scratch folder first, checked, then stored through the library's
// enciphered resource manager beside the other resources of the folder, where the head template must already be
// (the shapes are made for it, vertex for vertex) and the face networks, which place the tracker's face points.
// With a third argument it also draws every shape into a contact sheet, for a look by eye.

#include "resources/HeadTemplate.h"
#include "resources/MotionCaptureFiles.h"
#include "resources/ResourceFolder.h"
#include "resources/TrackingLandmarks.h"

#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "rgbd_utils/SingleThread.h"

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

using namespace vendrill::resources;

namespace {

/// The stored full template must be the head the shapes are made for: same vertices, bit for bit, in one order.
void checkStoredTemplate(const std::string& resourceFolder, const MappedHead& head)
{
    vendrill::ResourceManagerFilesystem stored(
        resourceFolder,
        std::make_unique<vendrill::ResourcePolicyEncrypted>(true, std::make_unique<vendrill::ResourceEncryptor>()));
    const auto resource = stored.getResource("templates/base/mobile/template_full.ply");
    if (!resource->good())
        throw RuleBreach(blendshapeSetRule, "the folder holds no full template to make the shapes for");
    std::istringstream bytes(resource->extractData());
    std::vector<cv::Point3f> vertices;
    quillet::loadModelFromBinPLY(bytes, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (vertices.size() != head.vertices.size() ||
        std::memcmp(vertices.data(), head.vertices.data(), vertices.size() * sizeof(cv::Point3f)) != 0)
        throw RuleBreach(blendshapeSetRule, "the stored full template is not the head the shapes are made for");
}

} // namespace

int main(int argc, char** argv)
{
    // OpenCV's loops run on our task pool, as in the library: the thread sanitizer follows its hand-overs, not TBB's.
    vendrill::installParallelBackend();
    if (argc != 3 && argc != 4) {
        std::cerr << "Usage: make_expressions BODY_FOLDER RESOURCES_FOLDER [SHEET.png]\n";
        return 2;
    }
    try {
        const OpenBody body(argv[1]);
        const HeadTemplate headTemplate = buildHeadTemplate(body);
        const MappedHead head{headTemplate.vertices, headTemplate.faces, headTemplate.bodyVertex};
        checkStoredTemplate(argv[2], head);
        const Eyeballs eyeballs = findEyeballs(head);

        const ExpressionBody expressionBody = loadExpressionBody(body);
        const ShapeSet mobile = gatherOntoHead(composeMobileShapes(expressionBody), head, eyeballs);
        const ShapeSet visemes = gatherOntoHead(composeVisemes(expressionBody), head, eyeballs);
        checkShapeSet(head, eyeballs, mobile, {mobileShapeNames.begin(), mobileShapeNames.end()});
        checkShapeSet(head, eyeballs, visemes, {visemeNames.begin(), visemeNames.end()});

        const vendrill::resources::ScratchFolder plain("make_expressions");
        writeShapeSet(plain.path() + "/blendshapes/base/mobile_51", head, mobile);
        writeShapeSet(plain.path() + "/blendshapes/base/visemes_15", head, visemes);
        // The tracker's face points where its landmark network sees them on this head; the network is read from
        // the same folder.
        std::vector<cv::Point3f> trackedPoints;
        {
            const auto served = vendrill::InstalledResources::enciphered(argv[2]);
            trackedPoints = calibratedLandmarks(headTemplate, trackingViews(headTemplate, TrackingViews(), false));
        }
        writeMotionCaptureFolder(plain.path() + "/motion_capture", head, trackedPoints);
        writePlainText(plain.path() + "/resources_all.json", headResourceList());
        storeResources(plain, argv[2]);
        if (argc == 4 && !cv::imwrite(argv[3], contactSheet(head, {mobile, visemes}, 200)))
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } catch (const std::exception& error) {
        std::cerr << "make_expressions: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
