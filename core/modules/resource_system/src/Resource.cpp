#include "resource_system/Resource.h"

#include "base/Check.h"

#include <sys/stat.h>

#include <utility>

namespace vendrill {
namespace {

bool isFolder(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

ResourceFilesystem::ResourceFilesystem(std::string fullPath) : fullPath_(std::move(fullPath))
{
    // A folder opens as a good stream whose size is the largest offset.
    if (isFolder(fullPath_))
        stream_.setstate(std::ios::failbit);
    else
        stream_.open(fullPath_, std::ios::in | std::ios::binary);
}

bool ResourceFilesystem::good()
{
    return stream_.good();
}

void ResourceFilesystem::checkReadable()
{
    // The check's text names the stream as the callers' messages do.
    const std::ifstream& stream = stream_;
    CHECK(stream.good()) << "Could not open file for reading, file: " << fullPath_;
}

std::string ResourceFilesystem::extractData()
{
    checkReadable();
    stream_.seekg(0, std::ios::end);
    const std::streamoff size = stream_.tellg();
    stream_.seekg(0, std::ios::beg);
    CHECK(size >= 0 && stream_.good()) << "Could not find the size of file: " << fullPath_;

    std::string bytes(static_cast<size_t>(size), '\0');
    stream_.read(bytes.data(), size);
    CHECK(stream_.gcount() == size) << "Could only read " << stream_.gcount() << " of " << size
                                    << " bytes from file: " << fullPath_;
    return bytes;
}

std::istream& ResourceFilesystem::getStream()
{
    checkReadable();
    return stream_;
}

ResourceInMemory::ResourceInMemory(std::string bytes, bool good) : bytes_(std::move(bytes)), good_(good) {}

ResourceInMemory::ResourceInMemory(const std::vector<char>& bytes, bool good)
    : bytes_(bytes.begin(), bytes.end()), good_(good)
{}

void ResourceInMemory::checkReadable()
{
    CHECK(good()) << "Could not read resource";
}

std::string ResourceInMemory::extractData()
{
    checkReadable();
    return std::exchange(bytes_, {});
}

std::istream& ResourceInMemory::getStream()
{
    checkReadable();
    if (!stream_ || stream_->fail())
        stream_ = std::make_unique<std::istringstream>(bytes_);
    return *stream_;
}

} // namespace vendrill
