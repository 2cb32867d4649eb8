/*
 * Lists the cameras and microphones and opens one by its unique id. The system's devices come from
 * Qt Multimedia, and a file named by an environment variable is put in front of them and is also
 * the default. Variables and device lists are read again at each call, so an id from an earlier
 * listing may no longer be found. Ids with the file prefix go to the file openers; the others are
 * matched against Qt's list and wrapped in a stream that copies what Qt delivers into plain
 * structs for the callback.
 */
#include "devices/Devices.h"

#include "OpenedStream.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCamera>
#include <QCameraDevice>
#include <QImage>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

#include <cstdlib>
#include <filesystem>

namespace plumora::devices {
namespace {

constexpr FrameSize cameraOutputSize{640, 480};

/// The file named by `variable` when it names a readable file.
std::optional<std::string> namedFile(const char* variable)
{
    // An unset variable and an empty one both mean that there is no file device.
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return std::nullopt;
    std::error_code error;
    // With an error_code the check gives false instead of throwing. A folder is refused as well.
    // Whether the content can be decoded shows only when the device is opened.
    if (!std::filesystem::is_regular_file(value, error))
        return std::nullopt;
    return std::string(value);
}

// Used for the name shown to people: "/tmp/a.mov" gives "a.mov", listed as "Movie a.mov".
std::string fileName(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

DeviceInfo cameraInfo(const QCameraDevice& device)
{
    DeviceInfo info{device.id().toStdString(), device.description().toStdString(), {}};
    for (const auto& format : device.videoFormats()) {
        FrameSize size{format.resolution().width(), format.resolution().height()};
        // Qt lists a resolution once for each pixel format or frame rate, and only its first
        // appearance is kept: 640x480, 1280x720, 640x480 becomes two sizes in that order.
        if (std::find(info.formats.begin(), info.formats.end(), size) == info.formats.end())
            info.formats.push_back(size);
    }
    return info;
}

DeviceInfo microphoneInfo(const QAudioDevice& device)
{
    return {device.id().toStdString(), device.description().toStdString(), {}};
}

std::optional<DeviceInfo> fileCamera()
{
    auto path = namedFile(cameraFileVariable);
    if (!path)
        return std::nullopt;
    // A file is scaled to whatever size is asked, so it offers the usual camera size as well.
    return DeviceInfo{fileDevicePrefix + *path, "Movie " + fileName(*path), {cameraOutputSize}};
}

// The id carries the whole path, as in "file:/tmp/a.wav", so openMicrophone can find the file from
// the id alone.
std::optional<DeviceInfo> fileMicrophone()
{
    auto path = namedFile(microphoneFileVariable);
    if (!path)
        return std::nullopt;
    return DeviceInfo{fileDevicePrefix + *path, "Sound " + fileName(*path), {}};
}

bool isFileDevice(const std::string& id)
{
    return id.starts_with(fileDevicePrefix);
}
// Undoes the prefix: "file:/tmp/a.mov" gives "/tmp/a.mov". Call it only after isFileDevice, since
// substr throws on an id shorter than the prefix.
std::string filePathOf(const std::string& id)
{
    return id.substr(std::string(fileDevicePrefix).size());
}

AudioFormat formatOf(const QAudioFormat& format)
{
    AudioFormat out;
    out.sampleRate = format.sampleRate();
    out.channelCount = format.channelCount();
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8: out.sampleFormat = SampleFormat::uint8; break;
    case QAudioFormat::Int32: out.sampleFormat = SampleFormat::int32; break;
    case QAudioFormat::Float: out.sampleFormat = SampleFormat::float32; break;
    // QAudioFormat::Int16 takes this branch.
    default: out.sampleFormat = SampleFormat::int16; break;
    }
    return out;
}

// A system camera. The session carries frames from camera_ to sink_, and the handler on the sink
// scales, converts and copies each one before it calls onFrame. The handler uses this object's
// members, so the object stays where it was created and is held by pointer.
class QtCamera final : public Stream {
public:
    QtCamera(const QCameraDevice& device, FrameSize size, FrameHandler onFrame)
        : id_(device.id()), camera_(device), size_(size)
    {
        session_.setCamera(&camera_);
        session_.setVideoSink(&sink_);
        // Connected before the camera starts, so that the first frames are not missed.
        QObject::connect(&sink_, &QVideoSink::videoFrameChanged, [this, onFrame](const QVideoFrame& frame) {
            QImage image = frame.toImage();
            // A frame that cannot be turned into an image is dropped without a callback.
            if (image.isNull())
                return;
            // Scales when both sides were given and differ from the frame. The proportions are not
            // kept: a 1280x720 frame asked for as 640x480 fills all of it and looks narrower. A
            // size of 0 x 0 leaves the frame as it is.
            if (size_.width > 0 && size_.height > 0 && image.size() != QSize(size_.width, size_.height))
                image = image.scaled(size_.width, size_.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            image = image.convertToFormat(QImage::Format_ARGB32); // B, G, R, A in memory
            VideoFrame out;
            out.width = image.width();
            out.height = image.height();
            // Taken after scaling and conversion, so the row length belongs to the final image.
            // Rows may be padded, so readers must step by bytesPerRow and not by width * 4.
            out.bytesPerRow = size_t(image.bytesPerLine());
            // The pixels are copied because the image ends with this handler, while the callback
            // may keep the frame.
            out.bytes.assign(image.constBits(), image.constBits() + image.sizeInBytes());
            // Qt counts in microseconds: 1500000 becomes 1.5 seconds.
            out.timestamp = double(frame.startTime()) / 1e6;
            onFrame(std::move(out));
        });
        QObject::connect(&camera_, &QCamera::errorOccurred, [this] { failed_ = true; });
        camera_.start();
    }
    // Two signs of a lost camera are checked: an error reported since the start, which is never
    // cleared, and an id that has left the system's list. The list is fetched at each call.
    bool isAlive() const override
    {
        if (failed_)
            return false;
        for (const auto& device : QMediaDevices::videoInputs())
            if (device.id() == id_)
                return true;
        return false;
    }

private:
    QByteArray id_;
    QCamera camera_;
    QMediaCaptureSession session_;
    QVideoSink sink_;
    FrameSize size_;
    bool failed_ = false;
};

// A system microphone, recorded in the format the device prefers, so samples are passed on without
// conversion.
class QtMicrophone final : public Stream {
public:
    QtMicrophone(const QAudioDevice& device, AudioHandler onBuffer)
        : id_(device.id()), source_(device, device.preferredFormat())
    {
        // Asked of the source itself, so that buffers are labelled with the format it really uses.
        format_ = formatOf(source_.format());
        // Started without a target, the source returns a QIODevice to read from, which the source
        // owns. Input_ must therefore not be deleted here.
        input_ = source_.start();
        if (!input_)
            throw std::runtime_error("cannot start the microphone");
        QObject::connect(input_, &QIODevice::readyRead, [this, onBuffer] {
            AudioBuffer buffer;
            buffer.format = format_;
            // Takes everything that has arrived, so buffers differ in length from one call to the
            // next.
            QByteArray bytes = input_->readAll();
            buffer.bytes.assign(bytes.begin(), bytes.end());
            buffer.timestamp = double(source_.processedUSecs()) / 1e6;
            onBuffer(std::move(buffer));
        });
    }
    // Stops the recording first, while the members used by the handler still exist.
    ~QtMicrophone() override { source_.stop(); }
    bool isAlive() const override
    {
        if (source_.error() != QAudio::NoError)
            return false;
        for (const auto& device : QMediaDevices::audioInputs())
            if (device.id() == id_)
                return true;
        return false;
    }

private:
    QByteArray id_;
    QAudioSource source_;
    AudioFormat format_;
    QIODevice* input_ = nullptr;
};

} // namespace

std::vector<DeviceInfo> cameras()
{
    std::vector<DeviceInfo> out;
    if (auto file = fileCamera())
        out.push_back(*file);
    for (const auto& device : QMediaDevices::videoInputs())
        out.push_back(cameraInfo(device));
    return out;
}

// The file camera wins over the system's default, in line with its first place in cameras.
std::optional<DeviceInfo> defaultCamera()
{
    if (auto file = fileCamera())
        return file;
    QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull())
        return std::nullopt;
    return cameraInfo(device);
}

std::vector<DeviceInfo> microphones()
{
    std::vector<DeviceInfo> out;
    if (auto file = fileMicrophone())
        out.push_back(*file);
    for (const auto& device : QMediaDevices::audioInputs())
        out.push_back(microphoneInfo(device));
    return out;
}

std::optional<DeviceInfo> defaultMicrophone()
{
    if (auto file = fileMicrophone())
        return file;
    QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return std::nullopt;
    return microphoneInfo(device);
}

std::unique_ptr<Stream> openCamera(const std::string& uniqueID, FrameSize size, FrameHandler onFrame,
                                   std::string* error)
{
    if (isFileDevice(uniqueID))
        return openCameraFile(filePathOf(uniqueID), size, std::move(onFrame), error);
    // A match returns at once, whether or not the device opens, so onFrame is moved at most once
    // although the move stands in a loop.
    for (const auto& device : QMediaDevices::videoInputs())
        if (device.id().toStdString() == uniqueID)
            return openedStream([&] { return std::make_unique<QtCamera>(device, size, std::move(onFrame)); }, error);
    if (error)
        *error = "no camera " + uniqueID;
    return nullptr;
}

std::unique_ptr<Stream> openMicrophone(const std::string& uniqueID, AudioHandler onBuffer, std::string* error)
{
    if (isFileDevice(uniqueID))
        return openMicrophoneFile(filePathOf(uniqueID), std::move(onBuffer), error);
    for (const auto& device : QMediaDevices::audioInputs())
        if (device.id().toStdString() == uniqueID)
            return openedStream([&] { return std::make_unique<QtMicrophone>(device, std::move(onBuffer)); }, error);
    // Reached when the id is not in the list, for instance after the device was unplugged. The
    // caller may pass no place for the text.
    if (error)
        *error = "no microphone " + uniqueID;
    return nullptr;
}

} // namespace plumora::devices
