// Feeds arbitrary bytes to the resource decipherer, as stored bytes and as plain text that must come back whole.

#include "resource_system/Cipher.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    vendrill::ResourceEncryptor encryptor;
    // The name is the text up to the first NUL, as a resource path would be.
    const std::string name = bytes.substr(0, bytes.find('\0'));
    try {
        encryptor.decryptResource(name, bytes);
    } catch (const std::exception&) {
    }
    try {
        std::string plain;
        vendrill::decryptSymmetric(data, static_cast<int>(size), plain);
    } catch (const std::exception&) {
    }
    if (encryptor.decryptResource(name, encryptor.encryptResource(name, bytes)) != bytes)
        __builtin_trap();
    return 0;
}
