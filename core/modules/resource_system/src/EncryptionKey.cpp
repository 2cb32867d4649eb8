/*
 * Holds the current cipher key behind a mutex and lets a scope replace it for a while.
 * `EncryptionKeyContext` sets the key through the manager, either from given pointers or from
 * bytes picked out of a secret file, and its destructor restores the default. As the key is shared
 * by the whole process, a change made in one scope shows in every later `currentKey` call.
 */
#include "resource_system/EncryptionKey.h"

#include "resource_system/KeyMaterial.h"

#include "base/Check.h"

#include <algorithm>
#include <fstream>

namespace vendrill {
namespace {

constexpr std::streamsize secretFileSize = 256;

} // namespace

void EncryptionKey::setData(const unsigned char* key, const unsigned char* iv)
{
    // Reads exactly 32 and 16 bytes with no check, so both pointers must be non-null and lead to
    // at least that many.
    std::copy_n(key, keySize, key_.begin());
    std::copy_n(iv, ivSize, iv_.begin());
}

EncryptionKeyManager::EncryptionKeyManager() : key_(defaultSslKey.data(), defaultSslIv.data()) {}

EncryptionKeyManager& EncryptionKeyManager::getInstance()
{
    static EncryptionKeyManager manager;
    return manager;
}

EncryptionKey EncryptionKeyManager::currentKey() const
{
    const std::lock_guard lock(mutex_);
    // The return value is copied before the lock is released, so key and vector come from the same
    // `setKey`.
    return key_;
}

void EncryptionKeyManager::setKey(const unsigned char* key, const unsigned char* iv)
{
    const std::lock_guard lock(mutex_);
    key_.setData(key, iv);
}

void EncryptionKeyManager::resetToDefault()
{
    // `setKey` takes the mutex, which is not recursive; locking it here as well would deadlock.
    setKey(defaultSslKey.data(), defaultSslIv.data());
}

void getSslKey(const std::string& path, std::vector<unsigned char>& key, std::vector<unsigned char>& iv,
               const unsigned char* keyIndexTable, const unsigned char* ivIndexTable)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        LOG(ERROR) << "Can't read file: " << path;
        return;
    }
    std::array<unsigned char, secretFileSize> bytes;
    file.read(reinterpret_cast<char*>(bytes.data()), secretFileSize);
    // Checked before anything is appended, so a short file cannot leave half a key in the vectors.
    if (file.gcount() < secretFileSize) {
        LOG(ERROR) << "Secret file holds fewer than " << secretFileSize << " bytes: " << path;
        return;
    }
    // Table entries are single bytes, at most 255, so they cannot index past the 256 read. An
    // entry of 7 at `i` = 0 makes the file's byte 7 the first one appended.
    for (size_t i = 0; i < EncryptionKey::keySize; ++i)
        key.push_back(bytes[keyIndexTable[i]]);
    for (size_t i = 0; i < EncryptionKey::ivSize; ++i)
        iv.push_back(bytes[ivIndexTable[i]]);
}

} // namespace vendrill

namespace tarnwick {

using vendrill::EncryptionKeyManager;

EncryptionKeyContext::EncryptionKeyContext(const unsigned char* key, const unsigned char* iv)
{
    if (key != nullptr && iv != nullptr)
        EncryptionKeyManager::getInstance().setKey(key, iv);
}

EncryptionKeyContext::~EncryptionKeyContext()
{
    // Runs even when the constructor was given a null pointer and set nothing.
    EncryptionKeyManager::getInstance().resetToDefault();
}

void EncryptionKeyContext::takeKeyFromSecretFile(const std::string& path)
{
    if (path.empty())
        return;
    std::vector<unsigned char> key;
    std::vector<unsigned char> iv;
    vendrill::getSslKey(path, key, iv, vendrill::keyMask.data(), vendrill::ivMask.data());
    // `getSslKey` reports failure only in the log; the vectors, empty until then, show by their
    // sizes whether it gave a key.
    if (key.size() == vendrill::EncryptionKey::keySize && iv.size() == vendrill::EncryptionKey::ivSize)
        EncryptionKeyManager::getInstance().setKey(key.data(), iv.data());
}

} // namespace tarnwick
