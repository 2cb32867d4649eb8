#pragma once

// The result of the latest generation without an output folder, or of the latest avatar folder read back, kept in
// memory for the read-back functions of tarnwick.h.

#include <functional>

namespace vendrill {
class Mesh;
} // namespace vendrill

namespace tarnwick {

/// What a generation hands its pipeline for the finished mesh; the pipeline calls its own copy once.
using ResultCallback = std::function<void(vendrill::Mesh&)>;

/// Ignores the mesh: with an output folder the results are files.
extern __attribute__((visibility("default"))) const ResultCallback emptyResultCallback;

/// Replaces the library's in-memory result by the mesh: its vertices, the first three vertex indices of each face,
/// the per-face texture coordinates (three (u, v) pairs) and its texture, whose pixels are shared, not copied.
/// Takes no lock.
extern __attribute__((visibility("default"))) const ResultCallback resultCallback;

/// Reads the avatar mesh of a folder ("model.ply", else "model.obj") into the result unless it is the file read
/// last. Texture coordinates come as the file holds them (0..1). False, with an error line, when the folder has
/// neither or the file cannot be read; the result then stays as it was.
__attribute__((visibility("default"))) bool loadMeshFromDir(const char* folder);

} // namespace tarnwick
