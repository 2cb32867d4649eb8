/*
 * Writes fixed-size pictures to a V4L2 loopback device and tells whether other programs have that
 * device open. The constructor opens and checks the device, settles its format, makes the
 * descriptor blocking again and only then writes a first black frame. Later frames go through the
 * same size check and write loop. An inotify descriptor wakes the caller when the device is opened
 * or closed, while the answer to who holds it comes from a fresh walk through /proc, so no count
 * is kept between calls.
 */
#include "camera_plugin/Outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace plumora::camera {

// Returns true once every byte is written, and at once for an empty span. It expects a blocking
// descriptor, since EAGAIN counts as failure like other errors.
bool writeWhole(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; otherwise a descriptor that accepts nothing would keep the
        // loop going forever.
        if (written <= 0)
            return false;
        // After a short write the rest follows: of 10 bytes with 4 taken, the next call offers the
        // last 6.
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
    : path_(devicePath), device_(::open(devicePath.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK)),
      opens_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), format_(format)
{
    if (!device_)
        throw std::runtime_error("Cannot open " + devicePath + ": " + std::strerror(errno));
    struct stat status {};
    v4l2_capability capability{};
    if (::fstat(device_.get(), &status) != 0 || !S_ISCHR(status.st_mode) ||
        ::ioctl(device_.get(), VIDIOC_QUERYCAP, &capability) != 0)
        throw std::runtime_error(devicePath + " is not a video device");
    // With V4L2_CAP_DEVICE_CAPS set, the capabilities field describes the whole device and
    // device_caps just the opened node, which is what matters here.
    const std::uint32_t capabilities =
        capability.capabilities & V4L2_CAP_DEVICE_CAPS ? capability.device_caps : capability.capabilities;
    // A loopback device that shows one side at a time (exclusive_caps) shows only its readers' side while programs
    // read it, as after our own restart; its format is then the one we set before, and it takes frames as it is.
    const bool loopback = std::string_view(reinterpret_cast<const char*>(capability.driver)) == "v4l2 loopback";
    const bool beingRead =
        loopback && !(capabilities & V4L2_CAP_VIDEO_OUTPUT) && (capabilities & V4L2_CAP_VIDEO_CAPTURE);
    if (!(capabilities & V4L2_CAP_VIDEO_OUTPUT) && !beingRead)
        throw std::runtime_error(devicePath + " takes no video output (is it a v4l2loopback device?)");

    const PictureLayout layout = pictureLayout(format, frameWidth, frameHeight);
    v4l2_format wanted{};
    wanted.type = beingRead ? V4L2_BUF_TYPE_VIDEO_CAPTURE : V4L2_BUF_TYPE_VIDEO_OUTPUT;
    wanted.fmt.pix.width = frameWidth;
    wanted.fmt.pix.height = frameHeight;
    wanted.fmt.pix.pixelformat = v4l2Format(format);
    wanted.fmt.pix.field = V4L2_FIELD_NONE;
    wanted.fmt.pix.bytesperline = layout.firstStride;
    wanted.fmt.pix.sizeimage = layout.bytes;
    wanted.fmt.pix.colorspace = format == PixelFormat::argb ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_SMPTE170M;
    const bool set = !beingRead && ::ioctl(device_.get(), VIDIOC_S_FMT, &wanted) == 0;
    // Readers that stream hold the format: it stays as it is when it is ours.
    if (!set && ::ioctl(device_.get(), VIDIOC_G_FMT, &wanted) != 0)
        wanted.fmt.pix.pixelformat = 0;
    // VIDIOC_S_FMT may succeed with values the driver changed, so the returned format is compared
    // with the wanted one. The 0 set after a failed query matches none of the four codes and ends
    // here as well.
    if (wanted.fmt.pix.pixelformat != v4l2Format(format) || wanted.fmt.pix.width != frameWidth ||
        wanted.fmt.pix.height != frameHeight)
        throw std::runtime_error(devicePath + " does not take 720 x 480 " + std::string(formatName(format)) +
                                 " frames");
    ::fcntl(device_.get(), F_SETFL, ::fcntl(device_.get(), F_GETFL) & ~O_NONBLOCK);
    if (!opens_ || ::inotify_add_watch(opens_.get(), devicePath.c_str(), IN_OPEN | IN_CLOSE) < 0)
        throw std::runtime_error("Cannot watch who opens " + devicePath + ": " + std::strerror(errno));
    // A device that shows only its writer's side until the first frame (exclusive_caps) can be opened by readers
    // from here on; they see black until frames come. Readers that are there already keep their last frame.
    if (!beingRead) {
        std::vector<std::uint8_t> black(frameBytes), converted(layout.bytes);
        // The first byte of each four is alpha, so a pixel becomes 255, 0, 0, 0: opaque black.
        for (std::size_t i = 0; i < black.size(); i += 4)
            black[i] = 255;
        if (convertPicture(black, frameWidth, frameHeight, format, converted))
            present(converted);
    }
}

// Our own process is left out because it holds the device open itself.
bool LoopbackOutput::watched() const
{
    return processesHolding(path_, ::getpid()) > 0;
}

// False means a timeout or a failed poll. True says only that something happened, not what, so the
// caller has to ask watched() for the present state.
bool LoopbackOutput::awaitOpenOrClose(std::chrono::milliseconds timeout) const
{
    pollfd ready{opens_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    alignas(inotify_event) char events[4096];
    // Drains all queued events so that the next poll waits for new ones; the descriptor is
    // non-blocking, so the read fails once the queue is empty.
    while (::read(opens_.get(), events, sizeof events) > 0) {
    }
    return true;
}

// Counts processes, not descriptors. A path that can't be examined gives 0, and processes whose fd
// folder can't be opened are passed over.
std::size_t processesHolding(const std::string& path, pid_t except)
{
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0)
        return 0;
    std::size_t count = 0;
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return 0;
    while (const dirent* process = ::readdir(processes)) {
        // Process folders start with a digit. Without this test "self" would pass as well, since
        // atoi makes it 0, and our own process would be counted despite the exception.
        if (process->d_name[0] < '1' || process->d_name[0] > '9' || std::atoi(process->d_name) == except)
            continue;
        const std::string folder = std::string("/proc/") + process->d_name + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (!fds)
            continue;
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            struct stat opened {};
            // stat follows the descriptor's link to the opened file, so device and inode numbers
            // match even when it was opened under another path.
            if (fd->d_name[0] != '.' && ::stat((folder + '/' + fd->d_name).c_str(), &opened) == 0 &&
                opened.st_dev == target.st_dev && opened.st_ino == target.st_ino) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        count += holds;
    }
    ::closedir(processes);
    return count;
}

// Bytes of any other length are refused before the device gets a part of them.
bool LoopbackOutput::present(std::span<const std::uint8_t> bytes)
{
    return bytes.size() == picture().layout().bytes && writeWhole(device_.get(), bytes);
}

} // namespace plumora::camera
