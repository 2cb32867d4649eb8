// The glTF reader's implementation, compiled once.
#define TINYGLTF_IMPLEMENTATION
#include "TinyGltf.h"
