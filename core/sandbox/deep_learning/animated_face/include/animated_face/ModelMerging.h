#pragma once

// One textured mesh from a finished avatar folder: the head, the haircut the avatar chose and, optionally, a body,
// with one texture atlas, the hair recoloured as the avatar asks, placed standing and, without a body, closed at the
// neck.

#include <string>

namespace vendrill {
class Mesh;
}

/// Reads "model.ply", "haircuts.json" and "client_info.json" ("haircut_id", "body_id", "haircut_color") of the
/// avatar folder, and "haircuts/<id>", "bodies/<id>" and "templates/base/legacy/template_watertight.ply" of the
/// resource folder (a plain folder). A haircut that cannot be had is logged and the mesh goes without it. `mesh`
/// receives vertices, faces, per-corner texture points in pixels and the 8-bit BGR texture. Throws on a failed
/// check: a missing head, an unsafe body name, an unreadable body pose, a neck seam level outside 0..2, a failed cut.
void mergeModel(const std::string& avatarFolder, const std::string& resourcesFolder, vendrill::Mesh& mesh);
