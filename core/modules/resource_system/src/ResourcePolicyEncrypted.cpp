#include "resource_system/ResourcePolicyEncrypted.h"

#include "resource_system/Cipher.h"
#include "resource_system/KeyMaterial.h"
#include "resource_system/ResourceManager.h"

#include "base/Base64.h"
#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Gzip.h"
#include "base/Strings.h"
#include "base/WholeFile.h"

#include <climits>
#include <cstdint>

namespace vendrill {
namespace {

constexpr const char* storedNamePrefix = "res_";
constexpr const char* storedNameEnding = ".bytes";
constexpr const char* animationStoredNameEnding = ".bin";
constexpr const char* uncompressedEndings[] = {"_model.pb", ".png", ".jpg"};
constexpr const char* foldersKeptInStoredNames[] = {"/haircuts", "/blendshapes"};

/// "a/b" and "\a\\b" alike become "_0_a_1_b": the pieces between separators, each after its index.
std::string sanitizeResourceName(const std::string& name)
{
    std::string sanitized;
    const std::vector<std::string> pieces = splitString(name, "/\\");
    for (size_t i = 0; i < pieces.size(); ++i)
        sanitized += '_' + std::to_string(i) + '_' + pieces[i];
    return sanitized;
}

/// Bernstein's hash, h = 33 h + byte, from the built-in start.
std::uint64_t storedNameHash(const std::vector<unsigned char>& bytes)
{
    std::uint64_t hash = storedNameHashStart;
    for (const unsigned char byte : bytes)
        hash = hash * 33 + byte;
    return hash;
}

std::vector<unsigned char> littleEndianBytes(std::uint64_t value)
{
    std::vector<unsigned char> bytes(sizeof value);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(value);
        value >>= 8;
    }
    return bytes;
}

int cipherSize(size_t size)
{
    CHECK_LE(size, size_t{INT_MAX}) << "Resource too large to encipher";
    return static_cast<int>(size);
}

/// The enciphered sanitised name.
std::vector<unsigned char> encipheredName(ResourceEncryptor& encryptor, const std::string& name)
{
    const std::vector<unsigned char> key = encryptor.encryptionKeyForResource(name);
    const std::string sanitized = sanitizeResourceName(name);
    std::vector<unsigned char> cipher;
    encryptSymmetric(sanitized.data(), cipherSize(sanitized.size()), cipher, key.data(), defaultResourceIv.data());
    return cipher;
}

} // namespace

std::vector<unsigned char> ResourceEncryptor::encryptionKeyForResource(const std::string& name,
                                                                       const unsigned char* baseKey, int baseKeyLength)
{
    CHECK_GE(baseKeyLength, 1) << "A resource key needs a base key";
    const std::lock_guard lock(mutex_);
    if (lastKey_ && lastKey_->name == name)
        return lastKey_->key;

    unsigned char byteSum = 0; // wraps, as intended
    for (const char c : sanitizeResourceName(name))
        byteSum = static_cast<unsigned char>(byteSum + static_cast<unsigned char>(c));
    std::vector<unsigned char> key(baseKey, baseKey + baseKeyLength);
    key.back() = byteSum;
    lastKey_ = DerivedKey{name, key};
    return key;
}

std::vector<unsigned char> ResourceEncryptor::encryptionKeyForResource(const std::string& name)
{
    return encryptionKeyForResource(name, defaultResourceKey.data(), static_cast<int>(defaultResourceKey.size()));
}

std::string ResourceEncryptor::mangleResourceName(const std::string& name, bool hashed)
{
    std::vector<unsigned char> bytes = encipheredName(*this, name);
    if (hashed)
        bytes = littleEndianBytes(storedNameHash(bytes));
    return storedNamePrefix + base64Encode(bytes.data(), bytes.size()) + storedNameEnding;
}

std::string ResourceEncryptor::mangleResourceName(const std::string& name)
{
    return mangleResourceName(name, true);
}

std::string ResourceEncryptor::encryptResource(const std::string& name, const std::string& data)
{
    const std::vector<unsigned char> key = encryptionKeyForResource(name);
    std::vector<unsigned char> cipher;
    encryptSymmetric(data.data(), cipherSize(data.size()), cipher, key.data(), defaultResourceIv.data());
    return {cipher.begin(), cipher.end()};
}

void ResourceEncryptor::encryptResource(const std::string& name, const std::string& outputPath, const std::string& data)
{
    writeFileAtomically(outputPath, encryptResource(name, data));
}

void ResourceEncryptor::encryptResource(const std::string& name, const std::string& outputPath,
                                        const std::vector<unsigned char>& data)
{
    encryptResource(name, outputPath, std::string(data.begin(), data.end()));
}

void ResourceEncryptor::encryptResource(const std::string& name, const std::string& outputPath,
                                        const std::vector<char>& data)
{
    encryptResource(name, outputPath, std::string(data.begin(), data.end()));
}

std::string ResourceEncryptor::decryptResource(const std::string& name, const std::string& data)
{
    const std::vector<unsigned char> key = encryptionKeyForResource(name);
    std::string plain;
    decryptSymmetric(data.data(), cipherSize(data.size()), plain, key.data(), defaultResourceIv.data());
    return plain;
}

std::vector<unsigned char> AnimationResourceEncryptor::encryptionKeyForResource(const std::string& name)
{
    return encryptionKeyForResource(name, animationResourceKey.data(), static_cast<int>(animationResourceKey.size()));
}

std::string AnimationResourceEncryptor::mangleResourceName(const std::string& name)
{
    const std::vector<unsigned char> bytes = encipheredName(*this, name);
    return storedNamePrefix + base64Encode(bytes.data(), bytes.size()) + animationStoredNameEnding;
}

ResourcePolicyEncrypted::ResourcePolicyEncrypted(bool compression, std::unique_ptr<ResourceEncryptor> encryptor)
    : compression_(compression), encryptor_(std::move(encryptor))
{
    CHECK(encryptor_ != nullptr) << "The enciphered resource policy needs an encryptor";
}

std::string ResourcePolicyEncrypted::mangleName(const std::string& name) const
{
    return encryptor_->mangleResourceName(name);
}

bool ResourcePolicyEncrypted::isCompressedResource(const std::string& name) const
{
    if (!compression_)
        return false;
    for (const char* ending : uncompressedEndings)
        if (endsWith(name, ending))
            return false;
    return true;
}

std::unique_ptr<Resource> ResourcePolicyEncrypted::uncompressResource(Resource& resource)
{
    std::string plain;
    const bool inflated = gzipInflate(resource.extractData(), plain);
    if (!inflated)
        LOG(INFO) << "Could not unzip the resource";
    return std::make_unique<ResourceInMemory>(std::move(plain), inflated);
}

std::unique_ptr<Resource> ResourcePolicyEncrypted::compressResource(Resource& resource)
{
    std::string compressed;
    const bool deflated = gzipDeflate(resource.extractData(), compressed);
    if (!deflated)
        LOG(INFO) << "Could not zip resource: " << resource.getName();
    return std::make_unique<ResourceInMemory>(std::move(compressed), deflated);
}

void ResourcePolicyEncrypted::convertToPlainResource(const std::string& name, std::unique_ptr<Resource>& resource)
{
    if (resource->good())
        resource = std::make_unique<ResourceInMemory>(encryptor_->decryptResource(name, resource->extractData()), true);
    if (resource->good() && isCompressedResource(name))
        resource = uncompressResource(*resource);
}

void ResourcePolicyEncrypted::convertToDeformResource(const std::string& name, std::unique_ptr<Resource>& resource)
{
    if (resource->good() && isCompressedResource(name))
        resource = compressResource(*resource);
    if (resource->good())
        resource = std::make_unique<ResourceInMemory>(encryptor_->encryptResource(name, resource->extractData()), true);
}

std::string UnityResourcePolicyEncrypted::mangleName(const std::string& name) const
{
    const std::string storedName = encryptor().mangleResourceName(name);
    for (const char* folder : foldersKeptInStoredNames)
        if (startsWith(name, folder))
            return pathJoin(getDirectory(name), storedName);
    return storedName;
}

std::shared_ptr<ResourceManager> initializeResources(const std::string& resourcesPath)
{
    auto manager = std::make_shared<ResourceManagerFilesystem>(
        resourcesPath, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
    ResourceManager::initializeResourceManager(manager);
    return manager;
}

} // namespace vendrill
