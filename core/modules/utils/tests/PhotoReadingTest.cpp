/*
 * Writes the same portrait in many file formats, reads each back through `readPhoto` and compares
 * the result with the upright original. The writers below use libheif, libpng and libtiff directly
 * where a test needs a layout such as interlacing, tiles or an orientation tag. Pictures are
 * compared by size first and then by mean grey difference, since lossy formats cannot match
 * exactly. Further tests cover reduced decoding of large files and the problems and messages
 * reported for unusable ones. Each test works in its own temporary folder.
 */
#include "utils/PhotoReading.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>
#include <test_support/Files.h>
#include <test_support/PhotoFiles.h>
#include <tiffio.h>

#include <cstdio>
#include <functional>

namespace vendrill {
namespace {

using test_support::TemporaryDirectory;

/// The portrait, a little larger, so that no file of it is below the size rule.
cv::Mat portrait()
{
    cv::Mat photo = cv::imread(test_support::hopperPortrait, cv::IMREAD_COLOR);
    cv::resize(photo, photo, cv::Size(), 1.25, 1.25, cv::INTER_CUBIC);
    return photo;
}

// Sums the absolute grey differences and divides by the pixel count, so the result is in grey
// levels from 0 to 255. Both pictures must have the same size, which is why the tests assert the
// size before calling this. Colour errors that leave the grey value alone do not show.
double meanDifference(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat greyA, greyB;
    cv::cvtColor(a, greyA, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, greyB, cv::COLOR_BGR2GRAY);
    return cv::norm(greyA, greyB, cv::NORM_L1) / static_cast<double>(a.total());
}

/// A HEIF file as phones write them, through libheif's own encoder (HEVC, else AV1).
bool writeHeif(const std::string& path, const cv::Mat& bgr)
{
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    bool written = false;
    // The second request runs only when the first has failed, so HEVC is preferred and AV1 is the
    // fallback. With neither available there is no encoder to release, just the context.
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok &&
        heif_context_get_encoder_for_format(context, heif_compression_AV1, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return false;
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_image* image = nullptr;
    heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, bgr.cols, bgr.rows, 8);
    int stride = 0;
    uint8_t* pixels = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // This header wraps libheif's own plane without copying. The stride must be passed because a
    // plane row may be longer than 3 * cols bytes. As size and type already match, `cvtColor`
    // writes straight into the plane; a mismatch would make it allocate a new buffer and leave the
    // HEIF image unfilled.
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, pixels, static_cast<size_t>(stride));
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // The file is written only if encoding succeeded, and the releases below run in either case.
    written = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
              heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return written;
}

/// An Adam7-interlaced PNG of an 8-bit BGRA picture, as some programs save them.
bool writeInterlacedPng(const std::string& path, const cv::Mat& bgra)
{
    FILE* stream = std::fopen(path.c_str(), "wb");
    if (!stream)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    // libpng takes an array of row pointers. They point into `bgra` itself, so the picture must
    // stay alive and unchanged until the write has ended. The array is built before `setjmp`, so
    // that a jump back does not skip the vector's construction or destruction.
    for (int y = 0; y < bgra.rows; ++y)
        rows.push_back(const_cast<png_bytep>(bgra.ptr<png_byte>(y)));
    volatile bool written = false; // set after setjmp, read after a longjmp
    // `setjmp` returns 0 on the first pass. A libpng error in the block jumps back here with
    // another value, which skips the block, leaves `written` false and still reaches the cleanup
    // below.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, stream);
        png_set_IHDR(png, info, static_cast<png_uint_32>(bgra.cols), static_cast<png_uint_32>(bgra.rows), 8,
                     PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // OpenCV keeps blue first while PNG stores red first; libpng swaps them as it writes.
        png_set_bgr(png);
        png_write_info(png, info);
        // The whole picture is handed over at once, so libpng runs the seven Adam7 passes itself.
        // Writing row by row would need a loop over the passes here.
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(stream);
    return written;
}

/// A TIFF of an 8-bit BGR picture stored turned by the orientation tag `orientation` (1, 6 or 8), in strips of
/// `rowsPerStrip` rows or, when `tile` is not 0, in square tiles of that side.
bool writeTiff(const std::string& path, const cv::Mat& upright, int orientation, int rowsPerStrip, int tile)
{
    // Tag 6 tells a reader to turn the stored picture 90 degrees clockwise, so it is stored turned
    // the other way; tag 8 is the mirror case. A 2000 x 2400 picture is therefore stored as 2400 x
    // 2000 under either tag, and a reader that ignores the tag fails on the size alone.
    cv::Mat stored = upright;
    if (orientation == 6)
        cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    else if (orientation == 8)
        cv::rotate(upright, stored, cv::ROTATE_90_CLOCKWISE);
    cv::Mat rgb;
    cv::cvtColor(stored, rgb, cv::COLOR_BGR2RGB);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, rgb.cols);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rgb.rows);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    bool written = true;
    if (tile > 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
        // TIFF tiles have full size even at the right and bottom edges. A picture stored as 2400 x
        // 2000 with tiles of 256 has its last column start at x = 2304, with 96 used pixels, and
        // its last row at y = 1792, with 208 used rows. The rest of the buffer is padding.
        std::vector<std::uint8_t> buffer(static_cast<size_t>(tile) * tile * 3, 0);
        for (int y = 0; y < rgb.rows; y += tile)
            for (int x = 0; x < rgb.cols; x += tile) {
                // Cleared for each tile, as an edge tile would otherwise carry pixels of the
                // previous one in its padding.
                std::fill(buffer.begin(), buffer.end(), 0);
                for (int r = 0; r < tile && y + r < rgb.rows; ++r)
                    std::copy_n(rgb.ptr<std::uint8_t>(y + r) + 3 * x, 3 * std::min(tile, rgb.cols - x),
                                buffer.data() + static_cast<size_t>(r) * tile * 3);
                // Once one write has failed, the short circuit skips the remaining ones and the
                // failure is kept for the return value.
                written = written && TIFFWriteTile(tiff, buffer.data(), x, y, 0, 0) >= 0;
            }
    } else {
        // A value above the stored height puts the whole picture into one strip, as with 2400 for
        // a picture stored 2000 rows high.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        // Rows go out in ascending order, which compressed strips need because they cannot be
        // filled at random.
        for (int y = 0; y < rgb.rows; ++y)
            written = written && TIFFWriteScanline(tiff, rgb.ptr<std::uint8_t>(y), static_cast<std::uint32_t>(y)) >= 0;
    }
    TIFFClose(tiff);
    return written;
}

// One row of the table below. `write` returns nothing, because the fatal gtest assertions used
// inside some of the lambdas compile only in functions that return void.
struct PhotoCase {
    const char* name;
    std::function<void(const std::string& path, const cv::Mat& upright)> write;
    PhotoFormat format;
    /// Mean grey-level difference allowed from the upright portrait; negative: compare only the size.
    double tolerance;
};

// Every kind of file a user may give reads back upright, in 8-bit BGR, close to the picture it was made from.
TEST(PhotoReading, readsEveryCommonKindOfPhotoUpright)
{
    const TemporaryDirectory folder;
    const cv::Mat upright = portrait();
    cv::Mat alpha(upright.size(), CV_8UC1, cv::Scalar(255));
    // The hole is centred on (20, 20), the pixel checked at the end of this test. It covers about
    // 700 pixels (pi * 15 * 15), which come back grey instead of showing the portrait, so the
    // tolerances of the alpha cases have to cover that too.
    cv::circle(alpha, cv::Point(20, 20), 15, cv::Scalar(0), cv::FILLED); // a transparent corner
    const std::string alphaPath = folder / "mask.png";
    test_support::writePicture(alphaPath, alpha);
    const std::string base = folder / "base.png";
    test_support::writePicture(base, upright);

    // Lossless files get a tolerance near 0, while lossy, palette and CMYK files get a few grey
    // levels. The lambdas that capture `base` and `alphaPath` hold references, so both strings
    // must outlive the loop.
    const std::vector<PhotoCase> cases{
        {"baseline.jpg",
         [](auto& p, auto& u) {
             test_support::writePicture(p, u, {cv::IMWRITE_JPEG_QUALITY, 95});
         },
         PhotoFormat::jpeg, 3},
        {"progressive.jpg",
         [](auto& p, auto& u) {
             test_support::writePicture(p, u, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
         },
         PhotoFormat::jpeg, 3},
        {"grey.jpg",
         [](auto& p, auto& u) {
             // The file has a single channel, yet the loop below still demands three channels on
             // reading.
             cv::Mat grey;
             cv::cvtColor(u, grey, cv::COLOR_BGR2GRAY);
             test_support::writePicture(p, grey);
         },
         PhotoFormat::jpeg, 3},
        {"cmyk.jpg", [&base](auto& p, auto&) { test_support::convertWithPil(base, p, "CMYK"); }, PhotoFormat::jpeg, 6},
        {"plain.png", [](auto& p, auto& u) { test_support::writePicture(p, u); }, PhotoFormat::png, 0.01},
        {"deep.png",
         [](auto& p, auto& u) {
             cv::Mat deep;
             // 257 maps 0..255 exactly onto 0..65535 and puts the same value into both bytes: 200
             // becomes 51400, which is 0xC8C8. Going back to 8 bits thus loses nothing, and the
             // tolerance can stay at 0.01.
             u.convertTo(deep, CV_16U, 257);
             test_support::writePicture(p, deep);
         },
         PhotoFormat::png, 0.01},
        {"palette.png", [&base](auto& p, auto&) { test_support::convertWithPil(base, p, "P"); }, PhotoFormat::png, 4},
        {"alpha.png", [&base, &alphaPath](auto& p, auto&) { test_support::convertWithPil(base, p, "RGBA", alphaPath); },
         PhotoFormat::png, 1},
        {"grey-alpha.png",
         [&base, &alphaPath](auto& p, auto&) { test_support::convertWithPil(base, p, "LA", alphaPath); },
         PhotoFormat::png, 2},
        {"lossless.webp",
         [](auto& p, auto& u) {
             // OpenCV treats a WebP quality above 100 as a request for lossless compression.
             test_support::writePicture(p, u, {cv::IMWRITE_WEBP_QUALITY, 101});
         },
         PhotoFormat::webp, 0.01},
        {"photo.tiff", [](auto& p, auto& u) { test_support::writePicture(p, u); }, PhotoFormat::tiff, 0.01},
        {"turned.tiff", [](auto& p, auto& u) { ASSERT_TRUE(writeTiff(p, u, 6, 7, 0)); }, PhotoFormat::tiff, 0.01},
        {"tiled-turned.tiff", [](auto& p, auto& u) { ASSERT_TRUE(writeTiff(p, u, 8, 0, 128)); }, PhotoFormat::tiff,
         0.01},
        {"photo.heic", [](auto& p, auto& u) { ASSERT_TRUE(writeHeif(p, u)) << "no HEIF encoder"; }, PhotoFormat::heif,
         4},
    };
    for (const PhotoCase& each : cases) {
        const std::string path = folder / each.name;
        each.write(path, upright);
        // A needed size of 0 asks for the full resolution, so the result can be compared pixel by
        // pixel with the original.
        const PhotoFile file = readPhoto(path, 0);
        // Asserted, not merely expected, because the grey comparison further down needs an image
        // of the right type and size.
        ASSERT_EQ(file.problem, PhotoProblem::none) << each.name << ": " << file.detail;
        EXPECT_EQ(file.format, each.format) << each.name;
        ASSERT_EQ(file.image.type(), CV_8UC3) << each.name;
        ASSERT_EQ(file.image.size(), upright.size()) << each.name;
        EXPECT_EQ(file.storedSize, upright.size()) << each.name;
        EXPECT_TRUE(photoProblemMessage(file).empty()) << each.name;
        const double difference = meanDifference(file.image, upright);
        std::printf("%-16s mean difference %.2f\n", each.name, difference);
        EXPECT_LT(difference, each.tolerance) << each.name;
    }
    // Transparent pixels are laid over mid grey, not left black.
    const PhotoFile transparent = readPhoto(folder / "alpha.png", 0);
    EXPECT_NEAR(transparent.image.at<cv::Vec3b>(20, 20)[1], 127, 1);
}

// The eight EXIF tags cover the quarter turns with and without mirroring. Tags 5 to 8 swap width
// and height, so `storedSize` equal to the upright size shows that it is reported after turning,
// not as the file's raw dimensions.
TEST(PhotoReading, turnsEveryExifOrientationUpright)
{
    const TemporaryDirectory folder;
    const cv::Mat upright = portrait();
    for (int tag = 1; tag <= 8; ++tag) {
        const std::string path = folder / ("oriented-" + std::to_string(tag) + ".jpg");
        test_support::writeOrientedJpeg(path, upright, tag);
        const PhotoFile file = readPhoto(path, 0);
        ASSERT_EQ(file.problem, PhotoProblem::none) << tag << ": " << file.detail;
        ASSERT_EQ(file.image.size(), upright.size()) << tag;
        EXPECT_EQ(file.storedSize, upright.size()) << tag;
        EXPECT_LT(meanDifference(file.image, upright), 3) << "orientation " << tag;
    }
}

// A large phone photo is decoded reduced, never below what the work needs, and tells its own size.
TEST(PhotoReading, decodesLargeJpegsReducedToWhatIsNeeded)
{
    const TemporaryDirectory folder;
    cv::Mat large;
    cv::resize(portrait(), large, cv::Size(6048, 8064), 0, 0, cv::INTER_CUBIC);
    const std::string path = folder / "large.jpg";
    test_support::writeOrientedJpeg(path, large, 6);
    // Each pair is the needed size and the width expected back. The reductions are 1/2, 1/4 and
    // 1/8, and the shorter side decides: for 960, 6048 / 8 = 756 is too small, so 6048 / 4 = 1512
    // is used, although the longer side at 1/8 (1008) would have been enough. For 700, 756
    // suffices; for 2000, 1512 does not and 3024 is taken.
    for (const auto& [needed, side] :
         std::vector<std::pair<int, int>>{{960, 1512}, {700, 756}, {2000, 3024}, {0, 6048}}) {
        const PhotoFile file = readPhoto(path, needed);
        ASSERT_EQ(file.problem, PhotoProblem::none) << needed << ": " << file.detail;
        EXPECT_EQ(file.image.cols, side) << needed;
        // Compares the aspect ratio without dividing: 2016 * 6048 equals 1512 * 8064. A picture
        // left on its side would fail.
        EXPECT_EQ(file.image.rows * 6048, file.image.cols * 8064) << "upright, not turned";
        EXPECT_EQ(file.storedSize, cv::Size(6048, 8064));
    }
}

// A large photo of any format that can be decoded in parts is reduced while it is read, transparent parts over grey,
// upright; it matches the picture reduced after reading.
TEST(PhotoReading, readsLargePhotosReducedWhileTheyAreRead)
{
    const TemporaryDirectory folder;
    cv::Mat large;
    cv::resize(portrait(), large, cv::Size(2000, 2400), 0, 0, cv::INTER_CUBIC);
    cv::Mat withAlpha;
    cv::cvtColor(large, withAlpha, cv::COLOR_BGR2BGRA);
    // The transparent block is also black, so a reader that drops alpha yields 0 there instead of
    // the mid grey 127.
    withAlpha(cv::Rect(0, 0, 300, 300)).setTo(cv::Scalar(0, 0, 0, 0));
    // Here `write` reports success, and the loop asserts it before reading the file.
    struct Large {
        const char* name;
        std::function<bool(const std::string&)> write;
        bool transparent;
        double tolerance;
    };
    const std::vector<Large> cases{
        {"large.png", [&](auto& p) { return cv::imwrite(p, withAlpha); }, true, 0.6},
        {"deep.png",
         [&](auto& p) {
             // The factor 257 also takes alpha 255 to 65535, so opaque pixels stay fully opaque at
             // 16 bits.
             cv::Mat deep;
             withAlpha.convertTo(deep, CV_16U, 257);
             return cv::imwrite(p, deep);
         },
         true, 0.6},
        {"interlaced.png", [&](auto& p) { return writeInterlacedPng(p, withAlpha); }, true, 0.6},
        {"strips.tiff", [&](auto& p) { return writeTiff(p, large, 1, 16, 0); }, false, 0.6},
        {"tiles-turned.tiff", [&](auto& p) { return writeTiff(p, large, 6, 0, 256); }, false, 0.6},
        {"strip-turned.tiff", [&](auto& p) { return writeTiff(p, large, 8, 2400, 0); }, false, 0.6},
        {"lossy.webp",
         [&](auto& p) {
             return cv::imwrite(p, large, {cv::IMWRITE_WEBP_QUALITY, 90});
         },
         false, 2},
        {"lossless.webp",
         [&](auto& p) {
             return cv::imwrite(p, withAlpha, {cv::IMWRITE_WEBP_QUALITY, 101});
         },
         true, 1.5},
    };
    for (const Large& each : cases) {
        const std::string path = folder / each.name;
        ASSERT_TRUE(each.write(path)) << each.name;
        // Half of 2000 is 1000, which still covers the needed 960; a third would be about 667 and
        // too small.
        const PhotoFile file = readPhoto(path, 960);
        ASSERT_EQ(file.problem, PhotoProblem::none) << each.name << ": " << file.detail;
        EXPECT_EQ(file.image.size(), cv::Size(1000, 1200)) << each.name << ": half each way";
        EXPECT_EQ(file.storedSize, cv::Size(2000, 2400)) << each.name;
        cv::Mat expected;
        // Area interpolation at exactly one half averages blocks of 2 x 2 pixels, which gives the
        // reference for a reduction made during reading.
        cv::resize(large, expected, file.image.size(), 0, 0, cv::INTER_AREA);
        // The 300 pixel block shrinks to 150 along with the picture. The reference was made from
        // the opaque picture, so the grey has to be painted in.
        if (each.transparent)
            expected(cv::Rect(0, 0, 150, 150)).setTo(cv::Scalar::all(127));
        const double difference = meanDifference(file.image, expected);
        std::printf("%-18s mean difference %.2f\n", each.name, difference);
        EXPECT_LT(difference, each.tolerance) << each.name;
        if (each.transparent) {
            EXPECT_NEAR(file.image.at<cv::Vec3b>(50, 50)[0], 127, 1) << each.name;
        }
    }
}

// Files that are no usable photo say why, and the text tells the user what to do.
TEST(PhotoReading, tellsWhyAFileIsNoUsablePhoto)
{
    const TemporaryDirectory folder;
    const cv::Mat upright = portrait();
    test_support::writePicture(folder / "whole.jpg", upright);
    test_support::writePicture(folder / "whole.png", upright);
    // Shortened files must be reported as damaged and give no image, even though their beginning
    // is valid.
    test_support::writeCutCopy(folder / "whole.jpg", folder / "cut.jpg", 6000);
    test_support::writeCutCopy(folder / "whole.png", folder / "cut.png", 6000);
    test_support::writeFile(folder / "notes.jpg", "These are my notes, not a photo.\n");
    test_support::writeFile(folder / "empty.png", "");
    // These two decode without a problem and return an image; only the message objects to their
    // size. `cv::Mat` takes rows first, so the second is 2000 wide and 200 high, as its message
    // says.
    test_support::writePicture(folder / "dot.png", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(200)));
    test_support::writePicture(folder / "strip.png", cv::Mat(200, 2000, CV_8UC3, cv::Scalar::all(200)));
    // A PNG whose header names 20000 x 20000 pixels is refused before anything is decoded.
    std::string huge = test_support::readFile(folder / "whole.png");
    // A PNG starts with 8 signature bytes, then 4 for the chunk length and 4 for its type, so the
    // width lies at offset 16 and the height at 20. Both are big-endian: 0x4e20 is 20000, which
    // makes 400 megapixels. The explicit length of 4 is needed because the literal begins with
    // zero bytes.
    for (int i = 0; i < 2; ++i)
        huge.replace(16 + 4 * i, 4, std::string("\x00\x00\x4e\x20", 4));
    test_support::writeFile(folder / "huge.png", huge);

    // `message` is a part that must occur in the text, not the whole text.
    struct Case {
        const char* name;
        PhotoProblem problem;
        const char* message;
    };
    for (const Case& each : {Case{"cut.jpg", PhotoProblem::damaged, "damaged or incomplete"},
                             Case{"cut.png", PhotoProblem::damaged, "damaged or incomplete"},
                             Case{"notes.jpg", PhotoProblem::notAPicture, "not a picture"},
                             Case{"empty.png", PhotoProblem::notAPicture, "not a picture"},
                             Case{"absent.jpg", PhotoProblem::missing, "cannot be opened"},
                             Case{"huge.png", PhotoProblem::tooLarge, "too large to read (400 megapixels)"},
                             Case{"dot.png", PhotoProblem::none, "too small (1 x 1 pixels)"},
                             Case{"strip.png", PhotoProblem::none, "too small (2000 x 200 pixels)"}}) {
        const PhotoFile file = readPhoto(folder / each.name, 960);
        EXPECT_EQ(file.problem, each.problem) << each.name << ": " << file.detail;
        // An image comes back exactly when no problem is reported, so callers can rely on either
        // sign.
        EXPECT_EQ(file.image.empty(), each.problem != PhotoProblem::none) << each.name;
        const std::string message = photoProblemMessage(file);
        EXPECT_NE(message.find(each.message), std::string::npos) << each.name << ": " << message;
        EXPECT_NE(message.find("Please"), std::string::npos) << "says what to do: " << message;
    }
}

} // namespace
} // namespace vendrill
