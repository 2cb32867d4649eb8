#pragma once

// Binary records in the machine's (little-endian) byte order.

#include <concepts>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vendrill {

/// Reads bytes that cannot be trusted. Every count is held against the bytes that are left before anything is
/// allocated, and every fault throws `std::runtime_error`. It views the bytes, which must outlive it.
class BinaryReader {
public:
    /// `source` names the data in error texts.
    explicit BinaryReader(std::string_view bytes, std::string source = "binary data");
    BinaryReader(std::string&&, std::string = {}) = delete;

    size_t remaining() const { return rest_.size(); }
    bool atEnd() const { return rest_.empty(); }

    std::string_view readBytes(size_t size)
    {
        if (size > rest_.size())
            fail("ends too early");
        const std::string_view bytes = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return bytes;
    }

    void readInto(void* destination, size_t size) { readBytes(size).copy(static_cast<char*>(destination), size); }

    template <typename T>
    T read()
    {
        static_assert(std::is_standard_layout_v<T> && !std::is_same_v<T, bool>, "Any bytes must make a valid T");
        T value{};
        readInto(&value, sizeof value);
        return value;
    }

    /// Reads a count of items that each take at least `bytesPerItem` of the following bytes.
    template <std::integral Count = std::int32_t>
    size_t readCount(size_t bytesPerItem)
    {
        return checkCount(static_cast<std::int64_t>(read<Count>()), bytesPerItem);
    }

    /// Refuses a negative count, and one whose items cannot fit into the bytes that are left.
    size_t checkCount(std::int64_t count, size_t bytesPerItem) const;

    template <typename T>
    std::vector<T> readArray(std::int64_t count)
    {
        std::vector<T> items(checkCount(count, sizeof(T)));
        readInto(items.data(), items.size() * sizeof(T));
        return items;
    }

    /// Reads a count and that many items.
    template <typename T, std::integral Count = std::int32_t>
    std::vector<T> readCountedArray()
    {
        return readArray<T>(static_cast<std::int64_t>(read<Count>()));
    }

    /// Throws "<source> <problem>".
    [[noreturn]] void fail(std::string_view problem) const;

private:
    std::string_view rest_;
    std::string source_;
};

/// The bytes from the stream's position to its end.
std::string readRemainingBytes(std::istream& stream);

template <typename T>
void writeBinary(std::ostream& stream, const T& value)
{
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_destructible_v<T>);
    stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

/// Writes the items of a contiguous range, without their count.
template <typename Range>
void writeBinaryArray(std::ostream& stream, const Range& items)
{
    stream.write(reinterpret_cast<const char*>(std::data(items)),
                 static_cast<std::streamsize>(std::size(items) * sizeof(*std::data(items))));
}

template <std::integral Count = std::int32_t, typename Range>
void writeCountedArray(std::ostream& stream, const Range& items)
{
    writeBinary(stream, static_cast<Count>(std::size(items)));
    writeBinaryArray(stream, items);
}

} // namespace vendrill
