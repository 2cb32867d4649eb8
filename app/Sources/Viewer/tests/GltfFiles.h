/*
 * Helpers that build small glTF files in memory for tests. Callers add number arrays, which are
 * packed into one byte string and described in the JSON, and use the returned indexes when they
 * fill in meshes, skins or animations by hand. The text is made last, with the bytes embedded as
 * base64.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace made {

inline std::string standardBase64(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Reads past the end give 0 to fill the last group. The cast keeps bytes above 127 from
        // turning negative and spoiling the shifts.
        const auto at = [&](size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u; };
        const unsigned value = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        // Missing bytes become padding: the single byte "M" encodes as "TQ==".
        out += i + 1 < bytes.size() ? alphabet[(value >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[value & 63] : '=';
    }
    return out;
}

/// Builds a glTF document whose one buffer is a data URI.
class GltfDocument {
public:
    // Open for callers to edit; the buffers entry is added only by text.
    nlohmann::json json = {{"asset", {{"version", "2.0"}}}};

    /// Appends the values as a tightly packed accessor; gives its index.
    template <typename T>
    int accessor(const std::vector<T>& values, int componentType, const char* type, size_t components)
    {
        // Starts each array on a multiple of 4: after three 16-bit indices, 6 bytes, two zeros
        // follow and the next array begins at 8.
        while (bytes_.size() % 4 != 0)
            bytes_.push_back('\0');
        const size_t offset = bytes_.size();
        bytes_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
        json["bufferViews"].push_back(
            {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", values.size() * sizeof(T)}});
        // The count is in elements, so 12 floats with 3 components give 4. The component type must
        // match T, as nothing here compares them.
        json["accessors"].push_back({{"bufferView", json["bufferViews"].size() - 1},
                                     {"componentType", componentType},
                                     {"type", type},
                                     {"count", values.size() / components}});
        return static_cast<int>(json["accessors"].size() - 1);
    }
    int floats(const std::vector<float>& values, const char* type, size_t components)
    {
        return accessor(values, 5126, type, components);
    }

    std::string text()
    {
        // Works on a copy, so json stays as the caller left it and text can be called again after
        // more arrays are added.
        nlohmann::json document = json;
        if (bytes_.empty())
            return document.dump();
        document["buffers"] = {
            {{"byteLength", bytes_.size()}, {"uri", "data:application/octet-stream;base64," + standardBase64(bytes_)}}};
        return document.dump();
    }

private:
    std::string bytes_;
};

} // namespace made
