#pragma once

// Messages are written and read field by field in little-endian order: records are packed on the wire, so a
// 64-bit field may stand at an offset that is not a multiple of 8.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

namespace plumora::ipc {

static_assert(std::endian::native == std::endian::little, "The wire order is the machine's own");

/// A message that is built field by field; `put` overwrites a field that was already reserved.
class WireWriter {
public:
    explicit WireWriter(size_t size = 0) : bytes_(size) {}

    template <typename T>
    WireWriter& append(T value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        const size_t at = bytes_.size();
        bytes_.resize(at + sizeof value);
        std::memcpy(bytes_.data() + at, &value, sizeof value);
        return *this;
    }

    WireWriter& appendBytes(std::span<const std::uint8_t> bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    template <typename T>
    WireWriter& put(size_t offset, T value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (offset + sizeof value > bytes_.size())
            bytes_.resize(offset + sizeof value);
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
        return *this;
    }

    size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

/// Reads fields of a received message at fixed offsets. A field beyond the end throws `std::out_of_range`, so a
/// caller that has checked the size first never sees it.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <typename T>
    T at(size_t offset) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
            throw std::out_of_range("A message field lies beyond its end");
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    std::span<const std::uint8_t> bytes(size_t offset, size_t count) const
    {
        if (offset > bytes_.size() || bytes_.size() - offset < count)
            throw std::out_of_range("A message field lies beyond its end");
        return bytes_.subspan(offset, count);
    }

    size_t size() const { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace plumora::ipc
