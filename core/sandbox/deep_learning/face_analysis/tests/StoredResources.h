#pragma once

// The built resource folder as the library reads it: enciphered, under stored names.

#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <test_support/Files.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vendrill {

/// A manager over the built folder, not yet installed.
inline std::shared_ptr<ResourceManager> storedFaceResources()
{
    return std::make_shared<ResourceManagerFilesystem>(
        FACE_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
}

/// The plain bytes of the resource, written to `folder` under its file name, for the forms that read file paths.
inline std::string plainCopy(const std::string& name, const test_support::TemporaryDirectory& folder)
{
    const auto resource = storedFaceResources()->getResource(name);
    const std::string path = folder / std::filesystem::path(name).filename().string();
    test_support::writeFile(path, resource->extractData());
    return path;
}

} // namespace vendrill
