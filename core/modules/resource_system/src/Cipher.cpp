/*
 * Runs byte buffers and whole files through AES-CBC with Crypto++, and hashes text with MD5. The
 * overloads that take a key do the work; those without one first copy the process-wide current key
 * and pass it on. File functions read the whole file into memory, convert it there and write only
 * once that has succeeded. Cipher errors pass through to the caller uncaught.
 */
#include "resource_system/Cipher.h"

#include "resource_system/EncryptionKey.h"

#include "base/Base64.h"
#include "base/Check.h"
#include "base/Strings.h"
#include "base/WholeFile.h"

// Must stand before the include of md5.h: Crypto++ declares the `Weak` namespace that `getMD5`
// names only when this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

#include <array>
#include <climits>

namespace vendrill {
namespace {

/// Runs the bytes through the filter's padded cipher; the output stays in the filter for the caller to take.
void runCipher(CryptoPP::StreamTransformationFilter& filter, const void* data, int size)
{
    CHECK_GE(size, 0) << "Negative byte count";
    filter.Put(static_cast<const CryptoPP::byte*>(data), static_cast<size_t>(size));
    // Ends the message: enciphering pads the last block here, deciphering checks the padding and
    // strips it. Without this call the last block would stay inside the filter.
    filter.MessageEnd();
}

int checkedSize(size_t size)
{
    // The cipher functions take an `int`, so a larger size is stopped here instead of turning into
    // a wrong count in the cast.
    CHECK_LE(size, size_t{INT_MAX}) << "Too many bytes for the cipher";
    return static_cast<int>(size);
}

} // namespace

void encryptSymmetric(const void* data, int size, std::vector<unsigned char>& out, const unsigned char* key,
                      const unsigned char* iv)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key, EncryptionKey::keySize, iv);
    CryptoPP::StreamTransformationFilter filter(cipher);
    runCipher(filter, data, size);
    // Padding is always added: 5 bytes give 16, and 16 bytes give 32. Whatever `out` held before
    // is overwritten.
    out.resize(filter.MaxRetrievable());
    filter.Get(out.data(), out.size());
}

void decryptSymmetric(const void* data, int size, std::string& out, const unsigned char* key, const unsigned char* iv)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key, EncryptionKey::keySize, iv);
    CryptoPP::StreamTransformationFilter filter(cipher);
    runCipher(filter, data, size);
    // Keeps what `out` already holds: with 3 bytes there and 5 deciphered, it grows to 8 and
    // writing starts at offset 3. A cipher error is thrown earlier, in `runCipher`, so `out` is
    // then unchanged.
    const size_t start = out.size();
    out.resize(start + filter.MaxRetrievable());
    filter.Get(reinterpret_cast<CryptoPP::byte*>(out.data() + start), out.size() - start);
}

void encryptSymmetric(const void* data, int size, std::vector<unsigned char>& out)
{
    // One copy supplies both key and vector, so a `setKey` on another thread during the run cannot
    // mix an old key with a new vector.
    const EncryptionKey key = EncryptionKeyManager::getInstance().currentKey();
    encryptSymmetric(data, size, out, key.getKey(), key.getIv());
}

void decryptSymmetric(const void* data, int size, std::string& out)
{
    const EncryptionKey key = EncryptionKeyManager::getInstance().currentKey();
    decryptSymmetric(data, size, out, key.getKey(), key.getIv());
}

void encryptFileSymmetric(const std::string& path)
{
    if (path.empty())
        return;
    const std::string plain = readFile(path);
    std::vector<unsigned char> cipher;
    // An empty file is enciphered too, and becomes one 16-byte block of padding.
    encryptSymmetric(plain.data(), checkedSize(plain.size()), cipher);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(cipher.data()), cipher.size()));
}

void decryptFileSymmetric(const std::string& path)
{
    if (path.empty())
        return;
    // Throws on a wrong key that breaks the padding, before the write below can touch the file.
    const std::vector<unsigned char> plain = getDecryptedFileContent(path);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

std::vector<unsigned char> getDecryptedFileContent(const std::string& path, const unsigned char* key,
                                                   const unsigned char* iv)
{
    const std::string cipher = readFile(path);
    std::string plain;
    decryptSymmetric(cipher.data(), checkedSize(cipher.size()), plain, key, iv);
    return {plain.begin(), plain.end()};
}

std::vector<unsigned char> getDecryptedFileContent(const std::string& path)
{
    const EncryptionKey key = EncryptionKeyManager::getInstance().currentKey();
    return getDecryptedFileContent(path, key.getKey(), key.getIv());
}

std::string getMD5(const std::string& text)
{
    CryptoPP::Weak::MD5 hash;
    std::array<CryptoPP::byte, CryptoPP::Weak::MD5::DIGESTSIZE> digest;
    hash.CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
    // The 16 digest bytes become two digits each, 32 in all.
    return toUpper(base16Encode(digest.data(), digest.size()));
}

} // namespace vendrill
