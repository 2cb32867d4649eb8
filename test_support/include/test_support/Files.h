#pragma once

#include <string>
#include <string_view>

namespace test_support {

/// A new empty folder that is removed, with its content, when the object ends.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + '/' + name; }

private:
    std::string path_;
};

/// Throws when the file cannot be read.
std::string readFile(const std::string& path);

/// Makes missing parent folders; throws when the file cannot be written.
void writeFile(const std::string& path, std::string_view bytes);

/// A path in the build folder, such as "bin/assistant" or "share/plumora/tarnwick_resources".
std::string buildPath(const std::string& relative);

/// Where a test keeps a picture for people to look at: "test_frames/NAME" in the build folder, whose folder it makes.
std::string keptFramePath(const std::string& name);

/// Two public-domain portraits that Debian ships.
inline constexpr const char* astronautPortrait = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
inline constexpr const char* hopperPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

} // namespace test_support
