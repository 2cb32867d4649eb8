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

namespace {

std::uint32_t v4l2Format(PixelFormat format)
{
    switch (format) {
    case PixelFormat::argb: return V4L2_PIX_FMT_ARGB32; // 'BA24': bytes A, R, G, B, as the assistant sends them
    case PixelFormat::yuy2: return V4L2_PIX_FMT_YUYV;
    case PixelFormat::nv12: return V4L2_PIX_FMT_NV12;
    case PixelFormat::i420: return V4L2_PIX_FMT_YUV420;
    }
    return 0;
}

} // namespace

LoopbackOutput::LoopbackOutput(const std::string& devicePath, PixelFormat format)
    : device_(::open(devicePath.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK)), format_(format),
      converted_(pictureLayout(format, frameWidth, frameHeight).bytes)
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

    const PictureLayout layout = pictureLayout(format, frameWidth, frameHeight);
    v4l2_format wanted{};
    wanted.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    wanted.fmt.pix.width = frameWidth;
    wanted.fmt.pix.height = frameHeight;
    wanted.fmt.pix.pixelformat = v4l2Format(format);
    wanted.fmt.pix.field = V4L2_FIELD_NONE;
    wanted.fmt.pix.bytesperline = layout.firstStride;
    wanted.fmt.pix.sizeimage = layout.bytes;
    wanted.fmt.pix.colorspace = format == PixelFormat::argb ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_SMPTE170M;
    if (::ioctl(device_.get(), VIDIOC_S_FMT, &wanted) != 0 || wanted.fmt.pix.pixelformat != v4l2Format(format) ||
        wanted.fmt.pix.width != frameWidth || wanted.fmt.pix.height != frameHeight)
        throw std::runtime_error(devicePath + " does not take 720 x 480 " + std::string(formatName(format)) +
                                 " frames");
    ::fcntl(device_.get(), F_SETFL, ::fcntl(device_.get(), F_GETFL) & ~O_NONBLOCK);
}

bool LoopbackOutput::present(std::span<const std::uint8_t> pixels)
{
    return convertPicture(pixels, frameWidth, frameHeight, format_, converted_) &&
           writeWhole(device_.get(), converted_);
}

} // namespace plumora::camera
