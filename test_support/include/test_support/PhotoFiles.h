#pragma once
// Photo files as phones and programs write them, made from a picture in memory: orientation tags, the less common
// JPEG and PNG kinds, and broken files. Header only: its users bring OpenCV's imgcodecs and imgproc.

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

/// The picture to store so that a viewer honouring EXIF orientation `tag` (1 to 8) shows `upright`.
inline cv::Mat storedForOrientation(const cv::Mat& upright, int tag)
{
    cv::Mat stored;
    switch (tag) {
    case 2: cv::flip(upright, stored, 1); break;
    case 3: cv::rotate(upright, stored, cv::ROTATE_180); break;
    case 4: cv::flip(upright, stored, 0); break;
    case 5: cv::transpose(upright, stored); break;
    case 6: cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case 7: cv::transpose(upright, stored), cv::rotate(stored, stored, cv::ROTATE_180); break;
    case 8: cv::rotate(upright, stored, cv::ROTATE_90_CLOCKWISE); break;
    default: stored = upright.clone(); break;
    }
    return stored;
}

/// A JPEG of `upright` stored turned for EXIF orientation `tag`, with the tag in an APP1 segment after its start.
inline void writeOrientedJpeg(const std::string& path, const cv::Mat& upright, int tag)
{
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", storedForOrientation(upright, tag), jpeg, {cv::IMWRITE_JPEG_QUALITY, 95}))
        throw std::runtime_error("cannot encode " + path);
    const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0,
                                  'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
                                  0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, static_cast<unsigned char>(tag),
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
    writeFile(path, std::string(jpeg.begin(), jpeg.end()));
}

/// Writes `picture` with OpenCV; throws when it cannot.
inline void writePicture(const std::string& path, const cv::Mat& picture, const std::vector<int>& parameters = {})
{
    if (!cv::imwrite(path, picture, parameters))
        throw std::runtime_error("cannot write " + path);
}

/// Converts a picture file with Debian's Python imaging library: `mode` is one of its modes ("CMYK", "P" for a
/// palette, "LA", "RGBA"); `keepAlphaFrom` an optional grey mask file for the alpha of "RGBA" and "LA".
inline void convertWithPil(const std::string& from, const std::string& to, const std::string& mode,
                           const std::string& keepAlphaFrom = {})
{
    const std::string script = "import sys\n"
                               "from PIL import Image\n"
                               "image = Image.open(sys.argv[1]).convert('RGB')\n"
                               "mode = sys.argv[3]\n"
                               "if mode in ('RGBA', 'LA'):\n"
                               "    alpha = Image.open(sys.argv[4]).convert('L')\n"
                               "    image = image.convert(mode[0] if mode == 'LA' else 'RGB')\n"
                               "    image.putalpha(alpha)\n"
                               "elif mode == 'P':\n"
                               "    image = image.convert('P', palette=Image.ADAPTIVE, colors=256)\n"
                               "else:\n"
                               "    image = image.convert(mode)\n"
                               "image.save(sys.argv[2])\n";
    std::vector<std::string> arguments{"-c", script, from, to, mode};
    if (!keepAlphaFrom.empty())
        arguments.push_back(keepAlphaFrom);
    const CommandResult result = runPython(arguments);
    if (result.exitCode != 0)
        throw std::runtime_error("cannot convert " + from + " to " + mode + ": " + result.output);
}

/// The first `keep` bytes of a file, written to another: a download that broke off.
inline void writeCutCopy(const std::string& from, const std::string& to, size_t keep)
{
    writeFile(to, readFile(from).substr(0, keep));
}

} // namespace test_support
