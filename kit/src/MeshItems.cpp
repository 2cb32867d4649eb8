/*
 * Tells whether the files behind a mesh item are on disk, by asking the file system at each call
 * and storing no answer in the item.
 */
#include "kit/MeshItems.h"

#include "base/FileSystem.h"

namespace plumora::kit {

MeshItem::MeshItem(URL meshFileURL, URL textureFileURL)
    : meshFileURL(std::move(meshFileURL)), textureFileURL(std::move(textureFileURL))
{}

bool MeshItem::isDownloaded() const
{
    return vendrill::doesFileExist(meshFileURL) && vendrill::doesFileExist(textureFileURL);
}

PlyItem::PlyItem(URL meshFileURL, URL textureFileURL, std::optional<URL> blendshapesFolderURL)
    : MeshItem(std::move(meshFileURL), std::move(textureFileURL))
{
    this->blendshapesFolderURL = std::move(blendshapesFolderURL);
}

bool PlyItem::isDownloaded() const
{
    // A blendshapes folder that was given must exist too; without one, mesh and texture decide
    // alone.
    return MeshItem::isDownloaded() && (!blendshapesFolderURL || vendrill::doesFileExist(*blendshapesFolderURL));
}

GLTFItem::GLTFItem(URL meshFileURL, URL textureFileURL, std::optional<URL> blendshapesFolderURL)
    : MeshItem(std::move(meshFileURL), std::move(textureFileURL))
{
    this->blendshapesFolderURL = std::move(blendshapesFolderURL);
}

bool GLTFItem::isDownloaded() const
{
    // Unlike PlyItem, a missing blendshapes folder does not make this false.
    return MeshItem::isDownloaded();
}

} // namespace plumora::kit
