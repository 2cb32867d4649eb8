#pragma once

// The files that the training of the image networks writes (tools/training/smile.py and relight.py), read for the
// build of the smile removal and relighting networks.

#include "resources/HeadNetworks.h"

#include <string>

namespace vendrill::resources {

/// Reads a fitted smile warp: "PLSW", int32 version 1, int32 side 256, then float16 256 x 256 dy and 256 x 256 dx,
/// row-major, in pixels of the smile frame. Throws std::runtime_error naming the file when it is missing, short,
/// of another kind or side, or holds an offset that is not a finite number.
SmileWarpField readSmileWarpField(const std::string& path);

/// Reads a trained relighting correction: "PLRL", int32 version 1, int32 side 16, then float32 256 x 256 weights and
/// 256 biases. Throws std::runtime_error naming the file on the same faults.
RelightingCorrection readRelightingCorrection(const std::string& path);

} // namespace vendrill::resources
