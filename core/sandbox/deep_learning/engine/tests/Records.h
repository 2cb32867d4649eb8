/*
 * Builds a record's bytes by appending raw values in host byte order, the fixed fields in the
 * constructor and then arrays through values(), so the order of calls is the layout.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vendrill {

/// One record of the converted-network file, assembled by hand.
class Record {
public:
    Record(int64_t kh, int64_t kw, int32_t deformableGroups, int32_t deformable, std::array<int32_t, 6> sizes,
           int32_t weightType, std::array<float, 2> scale, std::array<int64_t, 2> stride = {1, 1},
           std::array<int64_t, 2> pad = {0, 0})
    {
        const int64_t header[8] = {kh, kw, stride[0], stride[1], 1, 1, pad[0], pad[1]};
        put(header, sizeof header);
        // sizes[3] is written here and again within sizes, so the two fields agree.
        const int32_t counts[4] = {sizes[3], 1, deformableGroups, 0};
        put(counts, sizeof counts);
        put(&deformable, 4);
        put(sizes.data(), 24);
        put(&weightType, 4);
        put(scale.data(), 8);
    }
    // Adds the elements without a length in front. The fixed part takes 120 bytes, so three floats
    // bring the record to 132.
    template <typename T>
    Record& values(const std::vector<T>& items)
    {
        put(items.data(), items.size() * sizeof(T));
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    void put(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
    std::string bytes_;
};

} // namespace vendrill
