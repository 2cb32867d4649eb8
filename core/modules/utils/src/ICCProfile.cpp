/*
 * Finds out which wide colour space a JPEG file's embedded ICC profile names, alongside decoding
 * the image. The loader checks the file's first bytes, then a reader walks the marker segments
 * from the start of a fresh stream, gathers the profile pieces held in APP2 segments and searches
 * the joined bytes for two known names. The reader works on a borrowed stream and moves its
 * position, so each step depends on the previous one having stopped exactly at a segment boundary.
 * A failed step ends in "none" and leaves the decoded image as it is.
 */
#include "utils/ICCProfile.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

namespace cv {
namespace {

constexpr unsigned char markerPrefix = 0xFF;
constexpr unsigned char app2 = 0xE2;
constexpr size_t iccHeaderSize = 14;
// The two length bytes plus the 14-byte header: a segment this long carries an empty piece.
constexpr size_t iccMinimalLength = 16;
const char iccSignature[] = "ICC_PROFILE";

// A standalone marker has no length field, so the next marker follows at once; an unsupported one
// ends the search.
enum class MarkerKind { skipped, standalone, iccCandidate, unsupported };

MarkerKind classifyMarker(unsigned char code)
{
    if (code == 0xD8 || code == 0xD9)
        return MarkerKind::standalone;
    if (code == app2)
        return MarkerKind::iccCandidate;
    const bool skipped = code == 0xC0 || code == 0xC2 || code == 0xC4 || (code >= 0xD0 && code <= 0xD7) ||
                         code == 0xDA || code == 0xDB || code == 0xDD || code == 0xE0 || code == 0xE1 ||
                         (code >= 0xE3 && code <= 0xEF) || code == 0xFE;
    return skipped ? MarkerKind::skipped : MarkerKind::unsupported;
}

bool atEnd(std::istream& stream)
{
    return stream.peek() == std::char_traits<char>::eof();
}

bool skipBytes(std::istream& stream, size_t count)
{
    stream.ignore(static_cast<std::streamsize>(count));
    // Running into the end of the file also counts as success; the caller's loop then stops at its
    // end test.
    return static_cast<size_t>(stream.gcount()) == count || stream.eof();
}

bool hasJpegSignature(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::array<unsigned char, 12> head{};
    file.read(reinterpret_cast<char*>(head.data()), head.size());
    const size_t count = static_cast<size_t>(file.gcount());
    // The count guards matter because the array is zero-filled and a short file leaves its tail at
    // zero.
    const bool jpeg = count >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    const unsigned char jp2Box[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    // JPEG 2000 files pass here too, but their opening bytes fail the first marker test in
    // readProfile, so they end up with no colour space.
    const bool jpeg2000 = (count == head.size() && std::equal(head.begin(), head.end(), jp2Box)) ||
                          (count >= 4 && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51);
    return jpeg || jpeg2000;
}

} // namespace

size_t ICCProfileReader::getFieldSize()
{
    unsigned char bytes[2];
    stream->read(reinterpret_cast<char*>(bytes), 2);
    // A short read gives 0, which the caller rejects because a valid length is at least 2.
    if (stream->gcount() < 2)
        return 0;
    // High byte first: 0x0C 0x58 gives 12 * 256 + 88 = 3160.
    return static_cast<size_t>(bytes[0]) << 8 | bytes[1];
}

namespace {

enum class App2Segment { malformed, otherData, profilePiece };

/// Reads the rest of an APP2 segment of `length` bytes, its length field included: a piece of an ICC profile, whose
/// bytes go to the end of `profile`, or other data, stepped over. Every piece must name the count that the first
/// one named (`expectedCount`, -1 before it) and a place in it.
App2Segment readApp2Segment(std::istream& stream, size_t length, int& expectedCount,
                            std::vector<unsigned char>& profile)
{
    // Too short for the ICC header, so it must be other data; the length field's two bytes are
    // already consumed.
    if (length < iccMinimalLength)
        return skipBytes(stream, length - 2) ? App2Segment::otherData : App2Segment::malformed;
    unsigned char header[iccHeaderSize];
    stream.read(reinterpret_cast<char*>(header), iccHeaderSize);
    if (static_cast<size_t>(stream.gcount()) < iccHeaderSize)
        return App2Segment::malformed;
    // Eleven letters and their terminating zero are compared; the sequence number and the piece
    // count follow as bytes 12 and 13.
    if (std::memcmp(header, iccSignature, 11) != 0 || header[11] != 0)
        return skipBytes(stream, length - 2 - iccHeaderSize) ? App2Segment::otherData : App2Segment::malformed;
    const int sequence = header[12], count = header[13];
    if (sequence == 0)
        return App2Segment::malformed;
    if (expectedCount < 0)
        expectedCount = count;
    else if (count != expectedCount)
        return App2Segment::malformed;
    if (sequence > count)
        return App2Segment::malformed;
    // A length of 3160 leaves 3160 - 16 = 3144 profile bytes.
    const size_t pieceSize = length - iccMinimalLength;
    const size_t start = profile.size();
    profile.resize(start + pieceSize);
    stream.read(reinterpret_cast<char*>(profile.data() + start), static_cast<std::streamsize>(pieceSize));
    // Shrinks to what arrived, so a file cut off inside the piece adds no zero bytes to the
    // profile.
    profile.resize(start + static_cast<size_t>(stream.gcount()));
    return App2Segment::profilePiece;
}

} // namespace

bool ICCProfileReader::readProfile()
{
    profile.clear();
    try {
        int expectedCount = -1;
        int segmentsRead = 0;
        while (!atEnd(*stream)) {
            unsigned char marker[2];
            stream->read(reinterpret_cast<char*>(marker), 2);
            if (stream->gcount() < 2 || marker[0] != markerPrefix || marker[1] < 0xC0 || marker[1] == 0xFF)
                return false;
            const MarkerKind kind = classifyMarker(marker[1]);
            if (kind == MarkerKind::unsupported)
                return false;
            if (kind == MarkerKind::standalone)
                continue;
            // The length counts its own two bytes.
            const size_t length = getFieldSize();
            if (length < 2)
                return false;
            if (kind == MarkerKind::skipped) {
                if (!skipBytes(*stream, length - 2))
                    return false;
                continue;
            }
            const App2Segment segment = readApp2Segment(*stream, length, expectedCount, profile);
            if (segment == App2Segment::malformed)
                return false;
            // The count rises for profile pieces alone, and the walk stops at the last announced
            // one without reading the rest of the file.
            if (segment == App2Segment::profilePiece && ++segmentsRead == expectedCount)
                return true;
        }
        // At the end of the file, fewer pieces than announced still count as a profile if they
        // brought any bytes.
        return !profile.empty();
    } catch (...) {
        profile.clear();
        return false;
    }
}

int ICCProfileReader::getColorSpace()
{
    if (!readProfile())
        return ICC_COLOR_SPACE_NONE;
    std::string text;
    text.reserve(profile.size());
    // Dropping everything but letters and digits lets one search match "Display P3" with its blank
    // as well as two-byte text, where zero bytes separate the letters.
    for (unsigned char byte : profile)
        if (std::isalnum(byte))
            text.push_back(static_cast<char>(byte));
    if (text.find("AdobeRGB1998") != std::string::npos)
        return ICC_COLOR_SPACE_ADOBE_RGB;
    if (text.find("DisplayP3") != std::string::npos)
        return ICC_COLOR_SPACE_DISPLAY_P3;
    return ICC_COLOR_SPACE_NONE;
}

Mat imread(const String& filename, int flags, ICCProfileColorSpace* colorSpace)
{
    Mat image = imread(filename, flags);
    if (colorSpace == nullptr)
        return image;
    *colorSpace = ICC_COLOR_SPACE_NONE;
    if (image.empty() || !hasJpegSignature(filename))
        return image;
    // A new stream starts at the first byte, where the walk expects a marker. It must outlive the
    // reader, which holds only its address.
    std::ifstream stream(filename, std::ios::binary);
    ICCProfileReader reader(&stream);
    *colorSpace = static_cast<ICCProfileColorSpace>(reader.getColorSpace());
    return image;
}

} // namespace cv
