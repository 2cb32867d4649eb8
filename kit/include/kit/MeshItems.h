#pragma once

// Where one textured mesh lies on disk: the mesh file, its texture and, optionally, a folder of blendshapes. A mesh
// item never reads a file; it only answers whether its files are there.

#include "base/Export.h"
#include "kit/Records.h"

#include <optional>

namespace plumora::kit {

class VENDRILL_EXPORT MeshItem {
public:
    MeshItem(URL meshFileURL, URL textureFileURL);
    virtual ~MeshItem() = default;

    URL meshFileURL;
    URL textureFileURL;
    std::optional<URL> blendshapesFolderURL;

    /// Mesh and texture exist (a folder counts); the texture is not tested when the mesh is missing.
    virtual bool isDownloaded() const;
};

/// A PLY mesh. Also needs its blendshapes folder, when it names one.
class VENDRILL_EXPORT PlyItem : public MeshItem {
public:
    PlyItem(URL meshFileURL, URL textureFileURL, std::optional<URL> blendshapesFolderURL);
    bool isDownloaded() const override;
};

/// A glTF mesh; its blendshapes folder is not tested.
class VENDRILL_EXPORT GLTFItem : public MeshItem {
public:
    GLTFItem(URL meshFileURL, URL textureFileURL, std::optional<URL> blendshapesFolderURL);
    bool isDownloaded() const override;
};

} // namespace plumora::kit
