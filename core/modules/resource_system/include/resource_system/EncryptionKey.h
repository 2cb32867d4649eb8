#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace vendrill {

/// An AES-256 key and its initialisation vector.
class EncryptionKey {
public:
    static constexpr size_t keySize = 32;
    static constexpr size_t ivSize = 16;

    EncryptionKey(const unsigned char* key, const unsigned char* iv) { setData(key, iv); }
    void setData(const unsigned char* key, const unsigned char* iv);

    const unsigned char* getKey() const { return key_.data(); }
    const unsigned char* getIv() const { return iv_.data(); }

private:
    std::array<unsigned char, keySize> key_;
    std::array<unsigned char, ivSize> iv_;
};

/// The process-wide current key of enciphered output files; it starts as the built-in default.
/// Change it only around whole runs that no other thread overlaps.
class EncryptionKeyManager {
public:
    static EncryptionKeyManager& getInstance();

    /// Later changes show through the reference.
    EncryptionKey& getKey() { return key_; }
    /// A copy taken under the lock that changes take: what the cipher functions use.
    EncryptionKey currentKey() const;
    void setKey(const unsigned char* key, const unsigned char* iv);
    void resetToDefault();

private:
    EncryptionKeyManager();

    mutable std::mutex mutex_;
    EncryptionKey key_;
};

/// Appends to `key` and `iv` the bytes of the file's first 256 at the positions of the two tables. A file that cannot
/// be read, or holds fewer than 256 bytes, is logged as an error and leaves both as they were.
void getSslKey(const std::string& path, std::vector<unsigned char>& key, std::vector<unsigned char>& iv,
               const unsigned char* keyIndexTable, const unsigned char* ivIndexTable);

} // namespace vendrill

namespace tarnwick {

/// Sets the current key for a scope. When it ends, the built-in default comes back, whatever was current before:
/// contexts do not nest.
class EncryptionKeyContext {
public:
    /// With either pointer null the key stays as it is.
    EncryptionKeyContext(const unsigned char* key, const unsigned char* iv);
    ~EncryptionKeyContext();
    EncryptionKeyContext(const EncryptionKeyContext&) = delete;
    EncryptionKeyContext& operator=(const EncryptionKeyContext&) = delete;

    /// Makes the key of a secret file current; an empty path, or a file that gives no key, changes nothing.
    void takeKeyFromSecretFile(const std::string& path);
};

} // namespace tarnwick
