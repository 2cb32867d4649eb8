// Makes the animated-face pipeline's resource folder from the open body and the open face models:
// make_animated_face BODY_PACKAGE BODY_LOOKS FACE_MODELS GEOMETRY_LAYERS RESOURCES_FOLDER [HAIRCUT_SHEET]
//
// GEOMETRY_LAYERS is the fitted last layers of the geometry network (tools/training/face_shape.py), or "-" for
// zero weights: every photo then gets the mean face. BODY_LOOKS is the unpacked hair meshes of the same package;
// HAIRCUT_SHEET, when given, is a picture of every haircut on the template for a look by eye.
//
// Everything is made in plain form in a scratch folder, checked, then stored through the library's enciphered
// resource manager. The folder is the pipeline's own root: its template folders must not meet the head pipeline's.

#include "resources/AnimatedFace.h"
#include "resources/OpenBody.h"
#include "resources/ResourceFolder.h"

#include "rgbd_utils/SingleThread.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    // OpenCV's loops run on our task pool, as in the library: the thread sanitizer follows its hand-overs, not TBB's.
    vendrill::installParallelBackend();
    if (argc != 6 && argc != 7) {
        std::cerr << "Usage: make_animated_face BODY_PACKAGE BODY_LOOKS FACE_MODELS GEOMETRY_LAYERS RESOURCES_FOLDER "
                     "[HAIRCUT_SHEET]\n";
        return 2;
    }
    try {
        const vendrill::resources::OpenBody body(argv[1]);
        const vendrill::resources::ScratchFolder plain("make_animated_face");
        const std::string layers = argv[4];
        vendrill::resources::writeAnimatedFaceResources(body, argv[2], argv[3], layers == "-" ? "" : layers,
                                                        plain.path(), argc == 7 ? argv[6] : "");
        vendrill::resources::storeResources(plain, argv[5]);
    } catch (const std::exception& error) {
        std::cerr << "make_animated_face: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
