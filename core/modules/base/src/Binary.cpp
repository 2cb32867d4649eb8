#include "base/Binary.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace vendrill {

BinaryReader::BinaryReader(std::string_view bytes, std::string source) : rest_(bytes), source_(std::move(source)) {}

size_t BinaryReader::checkCount(std::int64_t count, size_t bytesPerItem) const
{
    if (count < 0 || static_cast<size_t>(count) > rest_.size() / std::max<size_t>(bytesPerItem, 1))
        fail("declares " + std::to_string(count) + " items with " + std::to_string(rest_.size()) + " bytes left");
    return static_cast<size_t>(count);
}

void BinaryReader::fail(std::string_view problem) const
{
    throw std::runtime_error(source_ + ' ' + std::string(problem));
}

std::string readRemainingBytes(std::istream& stream)
{
    std::ostringstream bytes;
    if (stream)
        bytes << stream.rdbuf();
    return std::move(bytes).str();
}

} // namespace vendrill
