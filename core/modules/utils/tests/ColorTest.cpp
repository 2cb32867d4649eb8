/*
 * Checks the conversion of Adobe RGB and Display P3 pixels against a double-precision reference,
 * and the detection of those spaces from ICC profiles in JPEG data. For detection, helpers build a
 * small profile, cut it into APP2 segments and insert these into a freshly encoded JPEG. The bytes
 * then go to ICCProfileReader through a memory stream, and in one test also through cv::imread
 * from a temporary file, where both routes must agree.
 */
#include "utils/ICCProfile.h"
#include "utils/colorConversion.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <random>
#include <sstream>

namespace {

/// The reference: exact curves and matrices in double precision, rounded to the nearest code.
cv::Vec3b referenceConversion(const cv::Vec3b& bgr, cv::ICCProfileColorSpace space)
{
    // Adobe RGB uses a pure power of 563/256, about 2.2. Display P3 shares the sRGB curve, which
    // is linear up to 0.04045 and a shifted power of 2.4 above.
    auto decode = [space](double v) {
        return space == cv::ICC_COLOR_SPACE_ADOBE_RGB ? std::pow(v, 563.0 / 256)
               : v <= 0.04045                         ? v / 12.92
                                                      : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // Rows and columns are in blue, green, red order to match the pixel layout. The rows sum to
    // about 1 (1.0979 - 0.0786 - 0.0197 = 0.9996), which keeps greys grey.
    const cv::Matx33d adobe(1.04297, -0.0429381, 3.3306e-05, 1.81422e-06, 0.999914, 1.06317e-04, -6.39558e-05, -0.3983,
                            1.39822);
    const cv::Matx33d p3(1.0979, -0.0786, -0.0197, 0, 1.0419, -0.042, 0, -0.2247, 1.2249);
    const cv::Vec3d linear(decode(bgr[0] / 255.0), decode(bgr[1] / 255.0), decode(bgr[2] / 255.0));
    const cv::Vec3d converted = (space == cv::ICC_COLOR_SPACE_ADOBE_RGB ? adobe : p3) * linear;
    cv::Vec3b result;
    for (int k = 0; k < 3; ++k) {
        // Saturated colours leave the 0..1 range: Display P3 red gives blue -0.0197, green -0.042
        // and red 1.2249, clamped to 0, 0 and 1. Without the clamp the cast to unsigned char below
        // would wrap around.
        const double x = std::clamp(converted[k], 0.0, 1.0);
        const double encoded = x <= 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
        result[k] = static_cast<unsigned char>(std::lround(encoded * 255));
    }
    return result;
}

TEST(ColorConversion, WithinOneCodeOfTheExactFormula)
{
    cv::Mat image(64, 256, CV_8UC3);
    std::mt19937 random(3);
    std::uniform_int_distribution<int> code(0, 255);
    // Row 0 covers the 256 greys once; the other 63 rows hold random colours from a fixed seed, so
    // a failure can be repeated.
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<cv::Vec3b>(y, x) =
                y == 0 ? cv::Vec3b(x, x, x) : cv::Vec3b(code(random), code(random), code(random));
    for (cv::ICCProfileColorSpace space : {cv::ICC_COLOR_SPACE_ADOBE_RGB, cv::ICC_COLOR_SPACE_DISPLAY_P3}) {
        // The conversion works in place, so it gets a copy: the source is needed for the reference
        // and for the next colour space.
        cv::Mat converted = image.clone();
        convertColorSpace(converted, space);
        int worst = 0;
        for (int y = 0; y < image.rows; ++y)
            for (int x = 0; x < image.cols; ++x) {
                const cv::Vec3b expected = referenceConversion(image.at<cv::Vec3b>(y, x), space);
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(converted.at<cv::Vec3b>(y, x)[k] - expected[k]));
            }
        EXPECT_LE(worst, 1) << space;
    }
}

TEST(ColorConversion, GreysPrimariesAndOtherImages)
{
    cv::Mat greys(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v)
        greys.at<cv::Vec3b>(0, v) = cv::Vec3b(v, v, v);
    cv::Mat p3 = greys.clone();
    convertColorSpace(p3, cv::ICC_COLOR_SPACE_DISPLAY_P3);
    EXPECT_EQ(cv::norm(p3, greys, cv::NORM_INF), 0);
    cv::Mat adobe = greys.clone();
    convertColorSpace(adobe, cv::ICC_COLOR_SPACE_ADOBE_RGB);
    // Mid greys shift because the two curves differ: 128/255 = 0.502 decodes to about 0.2196,
    // which encodes to 0.506, and 0.506 * 255 rounds to 129. Black and white are fixed points of
    // both curves.
    EXPECT_EQ(adobe.at<cv::Vec3b>(0, 128), cv::Vec3b(129, 129, 129));
    EXPECT_EQ(adobe.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(adobe.at<cv::Vec3b>(0, 255), cv::Vec3b(255, 255, 255));

    // Primaries map to themselves through clamping: Display P3 green becomes (-0.0786, 1.0419,
    // -0.2247) in linear light and ends as (0, 1, 0).
    for (cv::ICCProfileColorSpace space : {cv::ICC_COLOR_SPACE_ADOBE_RGB, cv::ICC_COLOR_SPACE_DISPLAY_P3}) {
        cv::Mat primaries =
            (cv::Mat_<cv::Vec3b>(1, 3) << cv::Vec3b(255, 0, 0), cv::Vec3b(0, 255, 0), cv::Vec3b(0, 0, 255));
        const cv::Mat before = primaries.clone();
        convertColorSpace(primaries, space);
        EXPECT_EQ(cv::norm(primaries, before, cv::NORM_INF), 0) << space;
    }

    // Four-channel pixels and the space value 3 must pass through unchanged, and an image without
    // rows must be accepted.
    cv::Mat fourChannels(2, 2, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    convertColorSpace(fourChannels, cv::ICC_COLOR_SPACE_ADOBE_RGB);
    EXPECT_EQ(fourChannels.at<cv::Vec4b>(1, 1), cv::Vec4b(10, 20, 30, 40));
    cv::Mat unknown(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
    convertColorSpace(unknown, static_cast<cv::ICCProfileColorSpace>(3));
    EXPECT_EQ(unknown.at<cv::Vec3b>(1, 1), cv::Vec3b(10, 20, 30));
    cv::Mat empty(0, 5, CV_8UC3);
    convertColorSpace(empty, cv::ICC_COLOR_SPACE_ADOBE_RGB);
}

/// A profile whose description names the space; its text is split over `pieces` APP2 segments.
std::string profileNaming(const std::string& description, bool utf16)
{
    // An ICC header is 128 bytes long and carries the signature "acsp" at offset 36. The
    // description therefore starts at byte 132, after the four letters of "desc".
    std::string profile(128, '\0');
    profile.replace(36, 4, "acsp");
    profile += "desc";
    for (char c : description) {
        // Big-endian UTF-16 puts the high byte first, which is zero for ASCII: 'D' becomes 00 44.
        if (utf16)
            profile.push_back('\0');
        profile.push_back(c);
    }
    profile += std::string(40, '\x01');
    return profile;
}

// Builds a JPEG segment: 0xFF, the marker code, a big-endian 16-bit length and the payload. The
// length counts its own two bytes but not the marker, so "abc" is stored with length 5. Payloads
// must not exceed 65533 bytes, or the length no longer fits.
std::string segment(unsigned char code, const std::string& payload)
{
    const size_t length = payload.size() + 2;
    std::string bytes{'\xFF', static_cast<char>(code), static_cast<char>(length >> 8),
                      static_cast<char>(length & 0xFF)};
    return bytes + payload;
}

// Puts the standard ICC chunk header before each part: the name with its terminating zero, a
// sequence number starting at 1 and the total count. The last two are single bytes, so pieces must
// lie between 1 and 255.
std::vector<std::string> iccPieces(const std::string& profile, int pieces)
{
    std::vector<std::string> segments;
    // Rounds up so that no tail is lost: the 188-byte Adobe profile in 3 pieces gives 63, 63 and
    // 62 bytes.
    const size_t pieceSize = (profile.size() + pieces - 1) / pieces;
    for (int i = 0; i < pieces; ++i) {
        std::string payload("ICC_PROFILE", 11);
        payload.push_back('\0');
        payload.push_back(static_cast<char>(i + 1));
        payload.push_back(static_cast<char>(pieces));
        payload += profile.substr(i * pieceSize, pieceSize);
        segments.push_back(segment(0xE2, payload));
    }
    return segments;
}

std::string iccSegments(const std::string& profile, int pieces)
{
    std::string bytes;
    for (const std::string& piece : iccPieces(profile, pieces))
        bytes += piece;
    return bytes;
}

/// A real JPEG of a portrait with extra segments inserted after its start-of-image marker.
std::string portraitJpegWith(const std::string& inserted)
{
    // The crop fixes the decoded size at 64x48, which the imread checks rely on. The two bytes
    // split off below are the start-of-image marker; a decoder expects them first, so the inserted
    // segments follow them.
    const cv::Mat portrait = cv::imread(test_support::astronautPortrait);
    std::vector<unsigned char> encoded;
    cv::imencode(".jpg", portrait(cv::Rect(0, 0, 64, 48)), encoded);
    std::string jpeg(encoded.begin(), encoded.end());
    return jpeg.substr(0, 2) + inserted + jpeg.substr(2);
}

// The reader receives a pointer to the stream, so the stream is declared first and outlives it.
// Returning int lets the tests compare with plain 0.
int colorSpaceOf(const std::string& bytes)
{
    std::istringstream stream(bytes);
    cv::ICCProfileReader reader(&stream);
    return reader.getColorSpace();
}

TEST(ICCProfile, RealJpegsGiveTheirColourSpace)
{
    const std::string adobe = profileNaming("Adobe RGB (1998)", false);
    const std::string p3 = profileNaming("Display P3", true);
    // The explicit length keeps the embedded zeros, where a plain C string would end after "MPF".
    // APP2 is shared by several formats, so the reader has to pass over such a payload.
    const std::string foreignApp2 = segment(0xE2, std::string("MPF\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
    // Both names sit in a comment segment, where they must not count: a search over the raw bytes
    // would find them.
    const std::string comment = segment(0xFE, "Adobe RGB (1998) Display P3");
    struct Case {
        const char* name;
        std::string inserted;
        int expected;
    };
    // In "first piece only" the 188-byte profile is halved, so the piece ends at byte 94, before
    // the name at byte 132. In "both names" Adobe RGB must win although Display P3 comes first in
    // the text.
    const std::vector<Case> cases{
        {"adobe", iccSegments(adobe, 1), cv::ICC_COLOR_SPACE_ADOBE_RGB},
        {"p3 in utf-16", iccSegments(p3, 1), cv::ICC_COLOR_SPACE_DISPLAY_P3},
        {"split profile", iccSegments(adobe, 3), cv::ICC_COLOR_SPACE_ADOBE_RGB},
        {"first piece only", iccPieces(adobe, 2)[0], 0},
        {"foreign APP2 first", foreignApp2 + iccSegments(p3, 2), cv::ICC_COLOR_SPACE_DISPLAY_P3},
        {"short APP2 first", segment(0xE2, "abc") + iccSegments(p3, 1), cv::ICC_COLOR_SPACE_DISPLAY_P3},
        {"name only in a comment", comment, 0},
        {"srgb profile", iccSegments(profileNaming("sRGB IEC61966-2.1", false), 1), 0},
        {"both names", iccSegments(profileNaming("Display P3 Adobe RGB (1998)", false), 1),
         cv::ICC_COLOR_SPACE_ADOBE_RGB},
    };
    test_support::TemporaryDirectory folder;
    for (const Case& c : cases) {
        const std::string jpeg = portraitJpegWith(c.inserted);
        EXPECT_EQ(colorSpaceOf(jpeg), c.expected) << c.name;
        test_support::writeFile(folder / "photo.jpg", jpeg);
        // The non-zero start value makes the cases that expect 0 pass only if imread writes the
        // output.
        cv::ICCProfileColorSpace space = cv::ICC_COLOR_SPACE_ADOBE_RGB;
        const cv::Mat image = cv::imread(folder / "photo.jpg", cv::IMREAD_COLOR, &space);
        EXPECT_EQ(image.size(), cv::Size(64, 48)) << c.name;
        EXPECT_EQ(space, c.expected) << c.name;
    }
}

TEST(ICCProfile, OtherFilesAndUnreadableOnes)
{
    // The variable is set to Adobe RGB again before the next two calls, so a stale NONE cannot
    // hide a call that leaves it alone. Even a file that cannot be opened has to yield NONE, and a
    // null pointer is accepted.
    cv::ICCProfileColorSpace space = cv::ICC_COLOR_SPACE_ADOBE_RGB;
    EXPECT_FALSE(cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR, &space).empty());
    EXPECT_EQ(space, cv::ICC_COLOR_SPACE_NONE);
    space = cv::ICC_COLOR_SPACE_ADOBE_RGB;
    EXPECT_TRUE(cv::imread("/nonexistent/photo.jpg", cv::IMREAD_COLOR, &space).empty());
    EXPECT_EQ(space, cv::ICC_COLOR_SPACE_NONE);
    space = cv::ICC_COLOR_SPACE_ADOBE_RGB;
    EXPECT_FALSE(cv::imread(test_support::hopperPortrait, cv::IMREAD_COLOR, &space).empty());
    EXPECT_EQ(space, cv::ICC_COLOR_SPACE_NONE);
    EXPECT_FALSE(cv::imread(test_support::hopperPortrait, cv::IMREAD_COLOR, nullptr).empty());
}

TEST(ICCProfile, SurvivesACutAtEveryHeaderByte)
{
    const std::string header = segment(0xE2, std::string("XYZ\0", 4)) +
                               iccSegments(profileNaming("Display P3", true), 3) + segment(0xFE, "comment");
    const std::string jpeg = portraitJpegWith(header);
    // FF DA starts the compressed scan and so ends the header segments. The cuts run from an empty
    // stream to 7 bytes past the start of this marker.
    const size_t scanStart = jpeg.find("\xFF\xDA");
    ASSERT_NE(scanStart, std::string::npos);
    for (size_t cut = 0; cut < scanStart + 8; ++cut) {
        const int space = colorSpaceOf(jpeg.substr(0, cut));
        // A truncated profile may be recognised or not, but must never be taken for Adobe RGB.
        EXPECT_TRUE(space == 0 || space == cv::ICC_COLOR_SPACE_DISPLAY_P3) << cut;
    }
    // The complete file has to give Display P3; otherwise a reader that always answers 0 would
    // satisfy the loop.
    EXPECT_EQ(colorSpaceOf(jpeg), cv::ICC_COLOR_SPACE_DISPLAY_P3);
}

} // namespace
