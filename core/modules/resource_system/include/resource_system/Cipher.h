#pragma once

// AES-256 in CBC mode with PKCS #7 padding. The vector is fixed per key and nothing authenticates the bytes: this
// keeps files from a casual look and no more. The functions without a key use the current key of
// `EncryptionKeyManager`. Deciphering bytes that are not a whole padded cipher text (a wrong key, damaged data)
// throws the cipher library's error, a `std::exception`.

#include <string>
#include <vector>

namespace vendrill {

/// `out` becomes the cipher text, 16 * (size / 16 + 1) bytes.
void encryptSymmetric(const void* data, int size, std::vector<unsigned char>& out);
void encryptSymmetric(const void* data, int size, std::vector<unsigned char>& out, const unsigned char* key,
                      const unsigned char* iv);

/// The plain text is appended to `out`.
void decryptSymmetric(const void* data, int size, std::string& out);
void decryptSymmetric(const void* data, int size, std::string& out, const unsigned char* key, const unsigned char* iv);

/// `out` is replaced by the plain bytes.
template <typename In, typename Out>
void decryptSymmetric(const In& in, Out& out, const unsigned char* key, const unsigned char* iv)
{
    std::string plain;
    decryptSymmetric(in.data(), static_cast<int>(in.size()), plain, key, iv);
    out.assign(plain.begin(), plain.end());
}

/// Replace the file by its cipher or plain text through a temporary file and a rename. Throw when the file cannot be
/// read or written; the file stays as it was then. An empty path names no file, and nothing happens.
void encryptFileSymmetric(const std::string& path);
void decryptFileSymmetric(const std::string& path);

/// The deciphered bytes of a file; throws when it cannot be read.
std::vector<unsigned char> getDecryptedFileContent(const std::string& path);
std::vector<unsigned char> getDecryptedFileContent(const std::string& path, const unsigned char* key,
                                                   const unsigned char* iv);

/// 32 upper-case hexadecimal digits.
std::string getMD5(const std::string& text);

} // namespace vendrill
