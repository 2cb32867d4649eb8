#pragma once

#include "resource_system/ResourcePolicy.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vendrill {

class Resource;

/// Per-resource keys and stored names, from the built-in key material. Every resource is enciphered with AES-256-CBC
/// under a key that differs from the base key in its last byte only (the byte sum of the name), and a fixed vector.
/// Nothing authenticates the bytes. This hides the files from a casual look; it is no protection of secrets.
class ResourceEncryptor {
public:
    virtual ~ResourceEncryptor() = default;

    /// "res_", eleven URL-safe base64 characters, "=" and ".bytes".
    virtual std::string mangleResourceName(const std::string& name);
    virtual std::vector<unsigned char> encryptionKeyForResource(const std::string& name);

    /// The base key with its last byte replaced by the byte sum of the sanitised name.
    std::vector<unsigned char> encryptionKeyForResource(const std::string& name, const unsigned char* baseKey,
                                                        int baseKeyLength);
    /// With `hashed` the cipher of the name shrinks to a 64-bit hash.
    std::string mangleResourceName(const std::string& name, bool hashed);

    std::string encryptResource(const std::string& name, const std::string& data);
    /// Write the enciphered bytes to the file through a temporary file; throw when that fails.
    void encryptResource(const std::string& name, const std::string& outputPath,
                         const std::vector<unsigned char>& data);
    void encryptResource(const std::string& name, const std::string& outputPath, const std::vector<char>& data);
    void encryptResource(const std::string& name, const std::string& outputPath, const std::string& data);
    /// Throws the cipher library's error on bytes that are not a whole padded cipher text.
    std::string decryptResource(const std::string& name, const std::string& data);

private:
    struct DerivedKey {
        std::string name;
        std::vector<unsigned char> key;
    };

    std::mutex mutex_;
    std::optional<DerivedKey> lastKey_; // the one-entry memory
};

/// Animation resources: a base key of their own, and stored names ending ".bin" that grow with the logical name.
class AnimationResourceEncryptor : public ResourceEncryptor {
public:
    using ResourceEncryptor::encryptionKeyForResource;
    using ResourceEncryptor::mangleResourceName;
    std::string mangleResourceName(const std::string& name) override;
    std::vector<unsigned char> encryptionKeyForResource(const std::string& name) override;
};

/// Stores resources enciphered under scrambled names, and gzip-compressed first unless the name ends "_model.pb",
/// ".png" or ".jpg" (case-sensitive) or compression is off.
class ResourcePolicyEncrypted : public ResourcePolicy {
public:
    ResourcePolicyEncrypted(bool compression, std::unique_ptr<ResourceEncryptor> encryptor);

    std::string mangleName(const std::string& name) const override;
    void convertToPlainResource(const std::string& name, std::unique_ptr<Resource>& resource) override;
    void convertToDeformResource(const std::string& name, std::unique_ptr<Resource>& resource) override;

    bool isCompressedResource(const std::string& name) const;
    std::unique_ptr<Resource> uncompressResource(Resource& resource);
    std::unique_ptr<Resource> compressResource(Resource& resource);

protected:
    ResourceEncryptor& encryptor() const { return *encryptor_; }

private:
    bool compression_;
    std::unique_ptr<ResourceEncryptor> encryptor_;
};

/// Keeps the folder of names under "/haircuts" and "/blendshapes" visible in the stored name.
class UnityResourcePolicyEncrypted : public ResourcePolicyEncrypted {
public:
    using ResourcePolicyEncrypted::ResourcePolicyEncrypted;
    std::string mangleName(const std::string& name) const override;
};

/// Installs the library's manager over the folder: enciphered, compressed. Uninstall it with `cleanResourceManager`.
std::shared_ptr<class ResourceManager> initializeResources(const std::string& resourcesPath);

} // namespace vendrill
