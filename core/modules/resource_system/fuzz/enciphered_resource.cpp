// Feeds arbitrary bytes to the resource decipherer, as stored bytes and as plain text that must come back whole, and
// to the inflater that unpacks compressed resources.

#include "resource_system/Cipher.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include "base/Gzip.h"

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
    std::string inflated;
    if (!vendrill::gzipInflate(bytes, inflated) && !inflated.empty())
        __builtin_trap(); // a refused stream leaves nothing behind
    return 0;
}
