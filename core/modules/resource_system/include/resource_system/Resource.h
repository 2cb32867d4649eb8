#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vendrill {

/// Bytes read by a logical name. The caller owns it, and reads it whole or as a stream.
class Resource {
public:
    virtual ~Resource() = default;

    /// Whether the bytes can be read. A missing resource is no error until then.
    virtual bool good() = 0;
    /// All bytes. Throws when the resource is not good.
    virtual std::string extractData() = 0;
    /// A stream over the bytes. Throws when the resource is not good.
    virtual std::istream& getStream() = 0;

    /// The logical name, set by the manager that hands the resource out.
    const std::string& getName() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

private:
    std::string name_;
};

/// A resource read from one file, which is opened at once. A folder counts as missing.
class ResourceFilesystem : public Resource {
public:
    explicit ResourceFilesystem(std::string fullPath);

    /// True while the stream has met neither its end nor an error.
    bool good() override;
    /// The whole file, from its start; throws on a short read.
    std::string extractData() override;
    std::istream& getStream() override;

    const std::string& getFullPath() const { return fullPath_; }

private:
    void checkReadable();

    std::string fullPath_;
    std::ifstream stream_;
};

/// A resource held in memory.
class ResourceInMemory : public Resource {
public:
    ResourceInMemory(std::string bytes, bool good);
    ResourceInMemory(const std::vector<char>& bytes, bool good);

    bool good() override { return good_; }
    /// Moves the bytes out: a second call gives the empty text.
    std::string extractData() override;
    /// The same stream each time, over a copy of the bytes, until the caller drives it into failure; then a fresh one.
    std::istream& getStream() override;

private:
    void checkReadable();

    std::string bytes_;
    std::unique_ptr<std::istringstream> stream_;
    bool good_;
};

} // namespace vendrill
