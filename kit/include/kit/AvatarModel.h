#pragma once

// One avatar on disk: its stored record, its folder under the model folder, and the mesh items that the scene loads.

#include "base/Export.h"
#include "kit/ImageFrame.h"
#include "kit/MeshItems.h"
#include "kit/Records.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora::kit {

/// The user's documents folder: $XDG_DOCUMENTS_DIR when absolute, else $HOME/Documents. Throws without either.
VENDRILL_EXPORT std::string documentsFolder();

/// The name of the folder under the documents folder that holds every avatar folder; "models" at start.
VENDRILL_EXPORT std::string modelFolderName();
/// Throws `std::invalid_argument` for a name that is not one plain folder name.
VENDRILL_EXPORT void setModelFolderName(const std::string& name);

/// Whether an outside name can be one folder entry: not empty, not "." or "..", no separator, no NUL.
VENDRILL_EXPORT bool isPlainName(const std::string& name);

/// A folder under the model folder, read afresh at every call.
class VENDRILL_EXPORT Folder {
public:
    explicit Folder(std::string path);
    virtual ~Folder() = default;

    const std::string& path() const { return path_; }
    /// Documents / model folder / path. Throws `std::invalid_argument` when the path is not a plain name, so that
    /// a hostile code never reaches the file system.
    virtual URL generateURL() const;
    virtual URL generateURL(const std::string& component) const;

private:
    std::string path_;
};

class VENDRILL_EXPORT AvatarModel {
public:
    /// Throws `std::invalid_argument` when the record's code is not a plain name.
    explicit AvatarModel(std::shared_ptr<ResponseAvatarModel> responseAvatarModel);
    virtual ~AvatarModel() = default;

    std::shared_ptr<Folder> folder;
    std::shared_ptr<MeshItem> meshItem;
    std::shared_ptr<MeshItem> intermediateMeshItem;
    std::shared_ptr<MeshItem> styledMeshItem;
    URL previewFileURL;
    URL modelInfoFileURL;
    URL photoURL;
    URL depthURL;

    const std::shared_ptr<ResponseAvatarModel>& responseAvatarModel() const { return responseAvatarModel_; }
    /// Stores the record and rebuilds the mesh items; the folder and the URL fields stay.
    void setResponseAvatarModel(std::shared_ptr<ResponseAvatarModel> record);

    /// Rebuilds the three mesh items from the files present now.
    virtual void setupMeshItems();
    /// The main mesh item's files are on disk; false when a caller cleared the item.
    virtual bool isDownloaded() const;
    /// Makes the avatar folder and writes "photo.jpg" (and "depth.bin"). Throws when the folder cannot be made,
    /// the frame has no picture, or a write fails.
    virtual void saveOriginalPhoto(const ImageFrame& image);

    /// The main mesh first, then the glTF buffers of the export folder.
    std::vector<URL> gltfExportURL() const;
    std::vector<URL> plyExportURL() const;
    /// Converts "model.ply" into "model.obj" and "model.obj.mtl" and names them. Throws when the conversion fails.
    std::vector<URL> objExportURL() const;
    std::vector<URL> avatarExportURL() const;
    URL usdzExportURL() const;

private:
    /// The folder of the main mesh. Throws when a caller cleared `meshItem`.
    std::string exportFolder() const;

    std::shared_ptr<ResponseAvatarModel> responseAvatarModel_;
};

/// The shared part of a haircut, kept once in Documents / "haircuts" / identity.
class VENDRILL_EXPORT BaseHaircutModel {
public:
    /// Throws `std::invalid_argument` when the record's identity is missing or not a plain name.
    explicit BaseHaircutModel(const ResponseAvatarHaircutModel& record);

    std::string identity;
    std::optional<std::string> gender;
    std::optional<URL> textureURL;
    std::optional<URL> meshZipURL;
    std::optional<URL> previewURL;
    URL previewFileURL;
    URL meshZipFileURL;
    std::shared_ptr<PlyItem> plyItem;

    /// Shared mesh, texture and preview present.
    bool isDownloaded() const;
};

/// One avatar's fitted haircut.
class VENDRILL_EXPORT HaircutModel {
public:
    /// Throws `std::invalid_argument` when the record lacks a model URL or identity, or either is not plain.
    explicit HaircutModel(std::shared_ptr<ResponseAvatarHaircutModel> record);

    /// The avatar code (last component of the model URL), "/", the base identity.
    static std::string haircutKey(const ResponseAvatarHaircutModel& record);

    BaseHaircutModel baseHaircut;
    std::string identity;
    std::shared_ptr<ResponseAvatarHaircutModel> responseHaircutModel;
    URL pointcloudFileURL;
    URL pointcloudZipFileURL;
    URL previewFileURL;
    std::shared_ptr<PlyItem> plyItem;

    /// The base haircut and the avatar's own mesh present; the point cloud is not tested.
    bool isDownloaded() const;
};

} // namespace plumora::kit
