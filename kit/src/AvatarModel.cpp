/*
 * Turns avatar and haircut records into paths under the documents folder, and tells from the disk
 * what is already there. An avatar's files lie under the model folder in a folder named by its
 * code, while a haircut's texture, preview and base mesh lie in one folder shared between avatars.
 * Names taken from records pass requirePlainName before a path is built from them, so a bad record
 * ends in an exception. The mesh items set up from the record decide between glTF and PLY, and the
 * exports start from the folder of the main mesh item.
 */
#include "kit/AvatarModel.h"

#include "base/FileSystem.h"
#include "base/UserFolders.h"
#include "kit/TarnwickWrapper.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace plumora::kit {
namespace {

// Compared for exact equality; a record with another subtype, or with none, gets a PLY mesh item.
constexpr const char* gltfSubtypes[] = {"vendrill/mobile_with_bones", "base/mobile"};

std::mutex& modelFolderLock()
{
    static std::mutex lock;
    return lock;
}

// Returns a reference to the shared string, so callers hold modelFolderLock() for as long as they
// use it.
std::string& modelFolder()
{
    static std::string name = "models";
    return name;
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

std::string requirePlainName(const std::string& name, const char* what)
{
    if (!isPlainName(name))
        throw std::invalid_argument(std::string("The ") + what + " \"" + name + "\" is not a plain folder name");
    return name;
}

/// The last path component of a URL, ignoring trailing separators.
std::string lastComponent(const std::string& url)
{
    return vendrill::extractBasename(url, "/");
}

} // namespace

std::string documentsFolder()
{
    return vendrill::userFolder("XDG_DOCUMENTS_DIR", "Documents", "the documents folder");
}

std::string modelFolderName()
{
    // The returned copy is made before the guard lets go, so a later rename cannot change it under
    // the caller.
    const std::lock_guard<std::mutex> guard(modelFolderLock());
    return modelFolder();
}

void setModelFolderName(const std::string& name)
{
    // Checked before anything is assigned, so a rejected name leaves the earlier one in force. An
    // accepted one reaches only paths generated afterwards: models keep the URL strings they have
    // already built.
    requirePlainName(name, "model folder");
    const std::lock_guard<std::mutex> guard(modelFolderLock());
    modelFolder() = name;
}

bool isPlainName(const std::string& name)
{
    // The explicit length 3 keeps the null character in the set, which a bare literal would drop.
    // "ab12" and "..a" pass; "", "..", "a/b" and "a\b" do not.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Takes any text; the name is checked by generateURL, which throws for one that is not plain.
Folder::Folder(std::string path) : path_(std::move(path)) {}

URL Folder::generateURL() const
{
    return join(join(documentsFolder(), modelFolderName()), requirePlainName(path_, "avatar folder"));
}

URL Folder::generateURL(const std::string& component) const
{
    // Only the folder name is checked, not the component, so callers pass fixed names or ones
    // built from a checked identity.
    return join(generateURL(), component);
}

// The record must not be null. Members are initialised in the order the class declares them, so
// folder has to be declared before responseAvatarModel_; otherwise the code would be read from a
// pointer already moved away.
AvatarModel::AvatarModel(std::shared_ptr<ResponseAvatarModel> responseAvatarModel)
    : folder(std::make_shared<Folder>(responseAvatarModel->code)), responseAvatarModel_(std::move(responseAvatarModel))
{
    previewFileURL = folder->generateURL("preview.png");
    modelInfoFileURL = folder->generateURL("model.json");
    photoURL = folder->generateURL("photo.jpg");
    depthURL = folder->generateURL("depth.bin");
    setupMeshItems();
}

void AvatarModel::setResponseAvatarModel(std::shared_ptr<ResponseAvatarModel> record)
{
    // The folder and the preview, info, photo and depth URLs stay those of the first record's
    // code; only the mesh items follow the new record.
    responseAvatarModel_ = std::move(record);
    setupMeshItems();
}

void AvatarModel::setupMeshItems()
{
    // Decided by what is on disk at this moment: a model.jpg that arrives later is picked up only
    // when the mesh items are set up again. The PNG name is the fallback even when neither file
    // exists.
    const std::string textureName =
        vendrill::doesFileExist(folder->generateURL("model.jpg")) ? "model.jpg" : "model.png";
    const std::optional<std::string>& subtype = responseAvatarModel_->pipelineSubtype;
    bool gltf = false;
    for (const char* candidate : gltfSubtypes)
        gltf = gltf || (subtype && *subtype == candidate);

    // Only the presence of the record's URL counts here. A glTF avatar has its blendshapes in the
    // avatar folder itself, a PLY avatar in a subfolder.
    std::optional<URL> blendshapes;
    if (responseAvatarModel_->blendshapesURL)
        blendshapes = gltf ? folder->generateURL() : folder->generateURL("blendshapes");
    if (gltf)
        meshItem = std::make_shared<GLTFItem>(folder->generateURL("model.gltf"), folder->generateURL(textureName),
                                              blendshapes);
    else
        meshItem =
            std::make_shared<PlyItem>(folder->generateURL("model.ply"), folder->generateURL(textureName), blendshapes);
    // Uses the same mesh and texture names as a PLY avatar, but is given the avatar folder for
    // blendshapes whatever the record says.
    styledMeshItem = std::make_shared<PlyItem>(folder->generateURL("model.ply"), folder->generateURL(textureName),
                                               folder->generateURL());
    intermediateMeshItem = std::make_shared<PlyItem>(folder->generateURL("temp_model.ply"),
                                                     folder->generateURL("temp_model.jpg"), std::nullopt);
}

bool AvatarModel::isDownloaded() const
{
    return meshItem && meshItem->isDownloaded();
}

void AvatarModel::saveOriginalPhoto(const ImageFrame& image)
{
    const std::string avatarFolder = folder->generateURL();
    std::error_code error;
    std::filesystem::create_directories(avatarFolder, error);
    // The directory is tested as well as the error code, because create_directories returns false
    // both on failure and when the folder already exists.
    if (error || !vendrill::doesDirectoryExist(avatarFolder))
        throw std::filesystem::filesystem_error("Cannot make the avatar folder", avatarFolder, error);
    // save lists the photo first when it wrote one. A frame with depth but no picture yields a
    // list that starts with depthURL, so testing for an empty list alone would miss it.
    const std::vector<URL> written = image.save(photoURL, depthURL);
    if (written.empty() || written.front() != photoURL)
        throw std::runtime_error("The photo has no picture to save");
}

std::string AvatarModel::exportFolder() const
{
    if (!meshItem)
        throw std::logic_error("The avatar has no mesh item to export");
    return vendrill::getParentDirectory(meshItem->meshFileURL);
}

std::vector<URL> AvatarModel::gltfExportURL() const
{
    const std::string exported = exportFolder();
    std::vector<URL> urls{meshItem->meshFileURL};
    // model.bin tells the two file layouts apart: with it six separate buffers are listed, without
    // it two. The other files are listed without a look at the disk.
    if (vendrill::doesFileExist(join(exported, "model.bin"))) {
        for (const char* name : {"model.bin", "blendshapes.bin", "inverseBindMatrices.bin", "verticesJointsIndices.bin",
                                 "verticesJointsWeights.bin", "animationsBuffer.bin"})
            urls.push_back(join(exported, name));
    } else {
        urls.push_back(join(exported, "buffer.bin"));
        urls.push_back(join(exported, "animations.bin"));
    }
    urls.push_back(meshItem->textureFileURL);
    return urls;
}

std::vector<URL> AvatarModel::plyExportURL() const
{
    return {join(exportFolder(), "model.ply")};
}

std::vector<URL> AvatarModel::objExportURL() const
{
    const std::string exported = exportFolder();
    const URL obj = join(exported, "model.obj");
    const URL material = obj + ".mtl";
    // Stale files of an earlier export must not pass for the result of this one.
    std::filesystem::remove(obj);
    // Removing a file that does not exist is no error, so a first export passes; any other failure
    // throws before the conversion starts.
    std::filesystem::remove(material);
    FormatConverter::convertModelFromPLY(join(exported, "model.ply"), obj);
    if (!vendrill::doesFileExist(obj) || !vendrill::doesFileExist(material))
        throw std::runtime_error("The avatar's mesh could not be converted to OBJ");
    return {obj, material};
}

std::vector<URL> AvatarModel::avatarExportURL() const
{
    return {exportFolder()};
}

URL AvatarModel::usdzExportURL() const
{
    // Only names the path; no file is made here.
    return join(exportFolder(), "model.usdz");
}

// A missing identity becomes the empty string, which requirePlainName refuses, so no haircut
// folder is ever built without a name.
BaseHaircutModel::BaseHaircutModel(const ResponseAvatarHaircutModel& record)
    : identity(requirePlainName(record.identity.value_or(""), "haircut identity")), gender(record.gender),
      textureURL(record.textureURL), meshZipURL(record.meshURL), previewURL(record.previewURL)
{
    const std::string shared = join(join(documentsFolder(), "haircuts"), identity);
    meshZipFileURL = join(shared, "mesh.zip");
    previewFileURL = join(shared, "preview.png");
    plyItem = std::make_shared<PlyItem>(join(shared, identity + ".ply"), join(shared, "texture.png"), std::nullopt);
}

bool BaseHaircutModel::isDownloaded() const
{
    // The zip is not asked for: the unpacked mesh, the texture and the preview are what count.
    return vendrill::doesFileExist(plyItem->meshFileURL) && vendrill::doesFileExist(plyItem->textureFileURL) &&
           vendrill::doesFileExist(previewFileURL);
}

std::string HaircutModel::haircutKey(const ResponseAvatarHaircutModel& record)
{
    if (!record.modelURL || !record.identity)
        throw std::invalid_argument("A haircut record needs a model URL and an identity");
    // A model URL ending in "avatars/ab12/" with the identity "curly" gives "ab12/curly", so the
    // same haircut has a different key for each avatar.
    return lastComponent(*record.modelURL) + "/" + *record.identity;
}

// The record is read for baseHaircut and identity and moved last, which needs responseHaircutModel
// declared after both. haircutKey also throws on a missing model URL, so the body may dereference
// it.
HaircutModel::HaircutModel(std::shared_ptr<ResponseAvatarHaircutModel> record)
    : baseHaircut(*record), identity(haircutKey(*record)), responseHaircutModel(std::move(record))
{
    const Folder avatarFolder(requirePlainName(lastComponent(*responseHaircutModel->modelURL), "avatar folder"));
    const std::string& base = baseHaircut.identity;
    pointcloudFileURL = avatarFolder.generateURL("cloud_" + base + ".ply");
    pointcloudZipFileURL = avatarFolder.generateURL(base + "_pointcloud.zip");
    previewFileURL = baseHaircut.previewFileURL;
    // The mesh is the avatar's own, while the texture is the shared one of the base haircut.
    plyItem = std::make_shared<PlyItem>(avatarFolder.generateURL(base + ".ply"), baseHaircut.plyItem->textureFileURL,
                                        std::nullopt);
}

bool HaircutModel::isDownloaded() const
{
    return baseHaircut.isDownloaded() && vendrill::doesFileExist(plyItem->meshFileURL);
}

} // namespace plumora::kit
