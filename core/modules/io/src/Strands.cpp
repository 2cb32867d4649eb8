/*
 * Stores strands of points as a 32-bit strand count, then for each strand a 32-bit point count and
 * its raw points. Strands of 4 and 1 points take 4 + (4 + 48) + (4 + 12) = 72 bytes. The loader
 * reads in the order the saver writes, so the two must change together.
 */
#include "io/Strands.h"

#include "Common.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/WholeFile.h"

namespace quillet {

bool loadStrands(const std::string& path, Strands* strands)
{
    const std::optional<std::string> bytes = vendrill::tryReadFile(path);
    if (!bytes) {
        LOG(ERROR) << "Can't load haicut from " << path;
        return false;
    }
    vendrill::BinaryReader reader(*bytes, "Strand file " + path);
    Strands read(reader.readCount(sizeof(std::int32_t)));
    for (std::vector<cv::Point3f>& strand : read)
        strand = reader.readCountedArray<cv::Point3f>();
    // Moved out only once every strand is read; a null output still has the file parsed.
    if (strands)
        *strands = std::move(read);
    return true;
}

void saveStrands(const std::string& path, const Strands* strands)
{
    CHECK(strands != 0);
    CHECK_LE(strands->size(), size_t{INT32_MAX});
    std::string bytes;
    vendrill::io_detail::appendBinary(bytes, static_cast<std::int32_t>(strands->size()));
    for (const std::vector<cv::Point3f>& strand : *strands) {
        CHECK_LE(strand.size(), size_t{INT32_MAX});
        vendrill::io_detail::appendBinary(bytes, static_cast<std::int32_t>(strand.size()));
        bytes.append(reinterpret_cast<const char*>(strand.data()), strand.size() * sizeof(cv::Point3f));
    }
    vendrill::io_detail::writeModelFile(path, bytes, false);
}

} // namespace quillet
