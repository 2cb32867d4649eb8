#pragma once

// The glTF reader, set up without its own picture coders: pictures are decoded by our loader.
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#include <tiny_gltf.h>
