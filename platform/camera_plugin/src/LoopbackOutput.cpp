#include "camera_plugin/Outputs.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plumora::camera {

bool writeWhole(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return true;
}

LoopbackOutput::LoopbackOutput(const std::string& devicePath)
    : device_(::open(devicePath.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK))
{
    if (!device_)
        throw std::runtime_error("Cannot open " + devicePath + ": " + std::strerror(errno));
    struct stat status {};
    v4l2_capability capability{};
    if (::fstat(device_.get(), &status) != 0 || !S_ISCHR(status.st_mode) ||
        ::ioctl(device_.get(), VIDIOC_QUERYCAP, &capability) != 0)
        throw std::runtime_error(devicePath + " is not a video device");
    const std::uint32_t capabilities =
        capability.capabilities & V4L2_CAP_DEVICE_CAPS ? capability.device_caps : capability.capabilities;
    if (!(capabilities & V4L2_CAP_VIDEO_OUTPUT))
        throw std::runtime_error(devicePath + " takes no video output (is it a v4l2loopback device?)");

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = frameWidth;
    format.fmt.pix.height = frameHeight;
    // 'BA24': bytes A, R, G, B, as the assistant sends them.
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_ARGB32;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = frameStride;
    format.fmt.pix.sizeimage = frameBytes;
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    if (::ioctl(device_.get(), VIDIOC_S_FMT, &format) != 0 || format.fmt.pix.pixelformat != V4L2_PIX_FMT_ARGB32 ||
        format.fmt.pix.width != frameWidth || format.fmt.pix.height != frameHeight)
        throw std::runtime_error(devicePath + " does not take 720 x 480 ARGB frames");
    ::fcntl(device_.get(), F_SETFL, ::fcntl(device_.get(), F_GETFL) & ~O_NONBLOCK);
}

bool LoopbackOutput::present(std::span<const std::uint8_t> pixels)
{
    return pixels.size() == frameBytes && writeWhole(device_.get(), pixels);
}

} // namespace plumora::camera
