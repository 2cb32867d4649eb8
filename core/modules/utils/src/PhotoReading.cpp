/*
 * Turns a photo on disk into an 8-bit BGR picture, or into a named problem with a sentence for the
 * user. readPhoto recognises the format from the first bytes, takes the size from the header where
 * it can, weighs it against the megapixel limit and the shorter side the caller needs, and then
 * picks a decoder. PNGs to be reduced and TIFFs pass pixel by pixel through BlockAverager, JPEG
 * and WebP shrink inside their own decoders, and HEIF shrinks after a whole decode. Both toBgr8
 * and BlockAverager blend transparency over the same grey, so the route taken does not change the
 * background. One PhotoFile carries size, problem and detail along the way, and
 * photoProblemMessage reads it afterwards.
 */
#include "utils/PhotoReading.h"

#include <libheif/heif.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace vendrill {
namespace {

// Shared by toBgr8 and BlockAverager; the two must use the same value, or a transparent picture
// would change its background with the reduction factor.
constexpr double grey = 127.0;

// Returns at most `count` bytes: fewer for a shorter file and none for one that does not open, so
// callers check the length before they index.
std::string readHead(const std::string& path, size_t count)
{
    std::ifstream file(path, std::ios::binary);
    std::string bytes(count, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

// The cast matters where char is signed: 0xFF would otherwise widen to a huge unsigned number
// instead of 255.
unsigned byteAt(const std::string& bytes, size_t i)
{
    return static_cast<unsigned char>(bytes[i]);
}

// The bytes 0x01 0x2C give 1 * 256 + 44 = 300. The caller makes sure that byte i + 1 exists.
unsigned bigEndian16(const std::string& bytes, size_t i)
{
    return byteAt(bytes, i) << 8 | byteAt(bytes, i + 1);
}

unsigned bigEndian32(const std::string& bytes, size_t i)
{
    return bigEndian16(bytes, i) << 16 | bigEndian16(bytes, i + 2);
}

/// The size that the frame header of a JPEG names; nothing when the markers before it are broken.
std::optional<cv::Size> jpegSize(const std::string& path)
{
    // Walks the segments from the start of the file and skips each by its length, so the size is
    // found without decoding and without being misled by a thumbnail inside a metadata segment.
    std::ifstream file(path, std::ios::binary);
    const auto get = [&file]() -> int { return file.get(); };
    if (get() != 0xFF || get() != 0xD8)
        return std::nullopt;
    while (file) {
        int byte = get();
        if (byte != 0xFF)
            return std::nullopt;
        // A marker may be preceded by any number of 0xFF fill bytes; the first other byte is its
        // code.
        while (byte == 0xFF)
            byte = get();
        // get() gives a negative value at the end of the file.
        if (byte < 0)
            return std::nullopt;
        const int marker = byte;
        // These markers stand alone. Reading a length after them would take the next marker for
        // one and lose the place.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        const int high = get(), low = get();
        if (high < 0 || low < 0)
            return std::nullopt;
        // The length counts its own two bytes, so anything below 2 is broken and the payload to
        // skip is length - 2.
        const int length = high << 8 | low;
        if (length < 2)
            return std::nullopt;
        // The range C0 to CF holds the frame headers, except C4, C8 and CC, which are not frames
        // and carry no size.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // One byte of sample precision, then height, then width, two bytes each. Height comes
            // first in the file and cv::Size wants width first, hence index 3 before index 1.
            std::array<char, 5> header{};
            if (!file.read(header.data(), header.size()))
                return std::nullopt;
            const std::string bytes(header.data(), header.size());
            return cv::Size(static_cast<int>(bigEndian16(bytes, 3)), static_cast<int>(bigEndian16(bytes, 1)));
        }
        // A length that points past the end is not noticed here: the next get() fails and the loop
        // returns nothing.
        file.seekg(length - 2, std::ios::cur);
    }
    return std::nullopt;
}

/// Colour type and bit depth of a PNG, with its size.
struct PngHeader {
    cv::Size size;
    int bitDepth = 8;
    int colourType = 2;
    bool interlaced = false;
};

std::optional<PngHeader> pngHeader(const std::string& path)
{
    // 29 bytes reach just past the interlace byte: 8 of signature, 4 of chunk length, 4 of chunk
    // type, then 13 of IHDR data, which start at index 16.
    const std::string bytes = readHead(path, 29);
    if (bytes.size() < 29 || bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    PngHeader header;
    header.size = cv::Size(static_cast<int>(bigEndian32(bytes, 16)), static_cast<int>(bigEndian32(bytes, 20)));
    header.bitDepth = static_cast<int>(byteAt(bytes, 24));
    header.colourType = static_cast<int>(byteAt(bytes, 25));
    header.interlaced = byteAt(bytes, 28) != 0;
    return header;
}

double megapixels(const cv::Size& size)
{
    // Multiplying as double keeps large sizes from overflowing int: 50000 x 50000 is 2.5e9 pixels,
    // or 2500 megapixels.
    return static_cast<double>(size.width) * static_cast<double>(size.height) / 1e6;
}

/// Any decoded picture as 8-bit BGR, transparent parts over grey.
cv::Mat toBgr8(cv::Mat image)
{
    // An empty picture means a failed decode. It passes through untouched so that readPhoto can
    // report it, whereas the conversions below would throw.
    if (image.empty())
        return image;
    // 257 maps the 16-bit range exactly onto 8 bits: 65535 / 257 = 255. Floating-point pictures
    // are taken to run from 0 to 1, and other depths are clipped to 0..255 without scaling.
    if (image.depth() == CV_16U)
        image.convertTo(image, CV_8U, 1.0 / 257.0);
    else if (image.depth() == CV_32F)
        image.convertTo(image, CV_8U, 255.0);
    else if (image.depth() != CV_8U)
        image.convertTo(image, CV_8U);
    switch (image.channels()) {
    case 1: cv::cvtColor(image, image, cv::COLOR_GRAY2BGR); break;
    // Grey with alpha is spread to four channels, with the grey three times and then alpha, and
    // falls into the next case to be blended there.
    case 2: {
        cv::Mat planes[2];
        cv::split(image, planes);
        cv::Mat bgra;
        cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, bgra);
        image = bgra;
        [[fallthrough]];
    }
    // Four channels must arrive as BGRA. With alpha 128 a colour of 200 becomes 200 * 0.502 + 127
    // * 0.498, about 164; with alpha 0 the stored colour vanishes and 127 remains.
    case 4: {
        cv::Mat colour, alpha;
        cv::cvtColor(image, colour, cv::COLOR_BGRA2BGR);
        cv::extractChannel(image, alpha, 3);
        cv::Mat weight;
        alpha.convertTo(weight, CV_32F, 1.0 / 255.0);
        // The weight gets three channels because mul() needs both pictures to have the same type.
        cv::cvtColor(weight, weight, cv::COLOR_GRAY2BGR);
        cv::Mat colourF;
        colour.convertTo(colourF, CV_32F);
        // Scalar::all sets the 1 in all channels; a bare 1.0 would set it in the first alone and
        // tint the transparent parts.
        cv::Mat blended = colourF.mul(weight) + (cv::Scalar::all(1.0) - weight) * grey;
        blended.convertTo(image, CV_8U);
        break;
    }
    // Three channels are already BGR.
    default: break;
    }
    return image;
}

/// By how much a picture of the size can be reduced while it is read and keep `neededShorterSide` pixels on its
/// shorter side; 1 when it cannot, or when it is wanted whole (`neededShorterSide` 0).
int reductionFactor(const cv::Size& size, int neededShorterSide)
{
    // Rounding down keeps the shorter side at or above the need: 4000 x 3000 with 1400 needed
    // gives factor 2 and 2000 x 1500, while 2000 x 2000 gives factor 1.
    return neededShorterSide > 0 ? std::max(std::min(size.width, size.height) / neededShorterSide, 1) : 1;
}

// One deleter with an overload for each libheif type, so that the early returns in readHeif
// release whatever has been made so far.
struct HeifDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
    void operator()(heif_image* image) const { heif_image_release(image); }
};

/// The decoder of this libheif has no way to decode a part of a picture or at a smaller scale: the picture is decoded
/// whole, then reduced as far as `neededShorterSide` allows straight from the decoder's pixels, which are let go
/// before the colour order is changed, so that no second picture of the full size is made.
PhotoFile readHeif(const std::string& path, PhotoFile file, int neededShorterSide)
{
    std::unique_ptr<heif_context, HeifDeleter> context(heif_context_alloc());
    heif_error error = heif_context_read_from_file(context.get(), path.c_str(), nullptr);
    if (error.code != heif_error_Ok) {
        file.problem = PhotoProblem::damaged;
        file.detail = error.message;
        return file;
    }
    heif_image_handle* rawHandle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    // Wrapped before the error is tested, so that the handle is owned on every path.
    std::unique_ptr<heif_image_handle, HeifDeleter> handle(rawHandle);
    if (error.code != heif_error_Ok) {
        file.problem = PhotoProblem::damaged;
        file.detail = error.message;
        return file;
    }
    file.storedSize = cv::Size(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    // Checked whatever reduction is wanted, because the decoder needs memory for the whole picture
    // in any case.
    if (megapixels(file.storedSize) > maxDecodedMegapixels) {
        file.problem = PhotoProblem::tooLarge;
        file.detail = "the picture has " + std::to_string(megapixels(file.storedSize)) + " megapixels";
        return file;
    }
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* rawImage = nullptr;
    // The decoder applies the picture's rotation and mirroring.
    error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    std::unique_ptr<heif_image, HeifDeleter> image(rawImage);
    if (error.code != heif_error_Ok) {
        // Running out of memory is a matter of size, so the user is asked for a smaller photo and
        // not for another copy.
        file.problem =
            error.code == heif_error_Memory_allocation_error ? PhotoProblem::tooLarge : PhotoProblem::damaged;
        file.detail = error.message;
        return file;
    }
    // The compressed picture is no longer needed.
    handle.reset();
    context.reset();
    int stride = 0;
    // The pixels belong to `image` and last only as long as it does. `stride` is the distance
    // between rows in bytes and may be more than the width times the channels.
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (pixels == nullptr || width <= 0 || height <= 0) {
        file.problem = PhotoProblem::damaged;
        file.detail = "the decoded picture has no pixels";
        return file;
    }
    // Wraps the decoder's memory without copying. The const_cast only satisfies the constructor;
    // nothing writes through `decoded`.
    const cv::Mat decoded(height, width, alpha ? CV_8UC4 : CV_8UC3, const_cast<uint8_t*>(pixels),
                          static_cast<size_t>(stride));
    // Replaces the size from the handle with that of the pixels really delivered, which have been
    // turned upright.
    file.storedSize = decoded.size();
    const int factor = reductionFactor(decoded.size(), neededShorterSide);
    // Must own its pixels before `image` is released below, hence the clone when nothing is
    // reduced. INTER_AREA averages the source pixels, which avoids the jagged patterns of plain
    // skipping.
    cv::Mat rgb;
    if (factor >= 2)
        cv::resize(decoded, rgb, cv::Size(width / factor, height / factor), 0, 0, cv::INTER_AREA);
    else
        rgb = decoded.clone();
    image.reset();
    // toBgr8 expects blue first, and alpha, when there is any, as the fourth channel.
    cv::cvtColor(rgb, rgb, alpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGB2BGR);
    file.image = toBgr8(rgb);
    return file;
}

/// Averages a picture that arrives a few pixels at a time over `factor` x `factor` blocks, transparent parts over
/// grey, holding only the reduced picture's sums: the whole picture is never in memory.
class BlockAverager {
public:
    /// A `factor` of 1 keeps the picture whole, with no sums.
    BlockAverager(cv::Size stored, int factor) : factor_(factor), size_(stored.width / factor, stored.height / factor)
    {
        // The size is rounded down, so columns and rows that do not fill a last block are left
        // out: a width of 1003 with factor 4 gives 250 blocks, and the last 3 columns fall away.
        if (factor_ == 1) {
            whole_.create(size_, CV_8UC3);
        } else {
            // Each block has four sums: B, G and R weighted by alpha, then alpha itself. A pixel
            // adds at most 255 * 255 = 65025, so 32 bits suffice for factors up to 257, which is
            // 66049 pixels a block.
            sums_.assign(static_cast<size_t>(size_.area()) * 4, 0);
            counts_.assign(static_cast<size_t>(size_.area()), 0);
        }
    }

    /// One pixel at (x, y) of the stored picture, in B, G, R, A order.
    void add(int x, int y, const std::uint8_t* bgra)
    {
        // Pixels may come in any order, as interlaced passes and tiles need, because each finds
        // its block from its own position.
        const int bx = x / factor_, by = y / factor_;
        if (bx >= size_.width || by >= size_.height)
            return;
        // With factor 1 there is nothing to average, so the pixel is blended over grey and stored
        // at once.
        if (factor_ == 1) {
            cv::Vec3b& target = whole_.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                target[c] = cv::saturate_cast<uchar>((bgra[c] * bgra[3] + (255 - bgra[3]) * grey) / 255.0);
            return;
        }
        const size_t block = static_cast<size_t>(by) * size_.width + bx;
        std::uint32_t* s = sums_.data() + 4 * block;
        const std::uint32_t alpha = bgra[3];
        // Weighting by alpha keeps the hidden colour of a transparent pixel from leaking into the
        // block's average.
        s[0] += bgra[0] * alpha, s[1] += bgra[1] * alpha, s[2] += bgra[2] * alpha, s[3] += alpha;
        ++counts_[block];
    }

    // Can be called once all pixels are in. With factor 1 the returned Mat shares its pixels with
    // this object, and cv::Mat's reference count keeps them alive after it is gone.
    cv::Mat result() const
    {
        if (factor_ == 1)
            return whole_;
        cv::Mat out(size_, CV_8UC3);
        for (int y = 0; y < size_.height; ++y) {
            cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
            for (int x = 0; x < size_.width; ++x) {
                const size_t block = static_cast<size_t>(y) * size_.width + x;
                const std::uint32_t* s = sums_.data() + 4 * block;
                // `whole` is the alpha sum that a fully opaque block would have, and what is
                // lacking is filled with grey. Two opaque pixels of 200 and two transparent ones
                // give (102000 + 510 * 127) / 1020 = 163.5. The minimum count of 1 avoids a
                // division by zero, and a block without pixels comes out grey.
                const double whole = static_cast<double>(std::max<std::uint32_t>(counts_[block], 1)) * 255.0;
                const double uncovered = (whole - s[3]) * grey;
                for (int c = 0; c < 3; ++c)
                    row[x][c] = cv::saturate_cast<uchar>((s[c] + uncovered) / whole);
            }
        }
        return out;
    }

private:
    int factor_;
    cv::Size size_;
    // Four entries a block, row by row; empty when `factor_` is 1.
    std::vector<std::uint32_t> sums_;
    // Pixels added to each block; empty when `factor_` is 1.
    std::vector<std::uint32_t> counts_;
    // The finished picture when `factor_` is 1, otherwise empty.
    cv::Mat whole_;
};

/// A large PNG read row by row, an interlaced one pass by pass, and averaged over `factor` x `factor` blocks on the
/// way. Empty when libpng refuses the file.
cv::Mat readPngReduced(const std::string& path, int factor)
{
    FILE* stream = std::fopen(path.c_str(), "rb");
    if (!stream)
        return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Everything that lives past a libpng error, which jumps back to the test below, is made before it.
    cv::Mat result;
    std::vector<png_byte> row;
    std::unique_ptr<BlockAverager> blocks;
    // setjmp gives 0 the first time. An error inside any libpng call below returns here with
    // another value, which skips the block and goes on to the clean-up. `result` is set only after
    // the last row, so a file that breaks off midway yields an empty picture.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, stream);
        png_read_info(png, info);
        const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
        const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
        // These transformations bring each kind of PNG to four bytes a pixel in B, G, R, A order,
        // as BlockAverager::add reads them: palettes and low bit depths are expanded, 16 bits cut
        // to 8, grey tripled, and an opaque alpha added where there is none.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_bgr(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        // Has to follow the transformations, so that the row size asked for next is that of the
        // converted row.
        png_read_update_info(png, info);
        // Sized for a full row; the rows of an interlace pass are at most as wide and fit too.
        row.resize(png_get_rowbytes(png, info));
        blocks = std::make_unique<BlockAverager>(cv::Size(static_cast<int>(width), static_cast<int>(height)), factor);
        // Without libpng's interlace handling each of the seven passes comes as a small picture of its own, whose
        // pixels lie spread over the whole.
        for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
            const png_uint_32 rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
            const png_uint_32 cols = interlaced ? PNG_PASS_COLS(width, pass) : width;
            // A small picture has no pixels in some passes, and the file then holds no rows for
            // them; reading one would take data from the next pass.
            if (rows == 0 || cols == 0)
                continue;
            for (png_uint_32 r = 0; r < rows; ++r) {
                png_read_row(png, row.data(), nullptr);
                // Row 1 of the first pass belongs at y = 8, and row 1 of the last pass at y = 3.
                const png_uint_32 y = interlaced ? PNG_ROW_FROM_PASS_ROW(r, pass) : r;
                for (png_uint_32 c = 0; c < cols; ++c) {
                    const png_uint_32 x = interlaced ? PNG_COL_FROM_PASS_COL(c, pass) : c;
                    blocks->add(static_cast<int>(x), static_cast<int>(y), row.data() + 4 * c);
                }
            }
        }
        result = blocks->result();
    }
    // Reached after success and after an error alike. Either structure may be missing if its
    // creation failed.
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    std::fclose(stream);
    return result;
}

/// The TIFF orientation tag's turn applied to a picture read as stored.
cv::Mat orientedAsTagged(cv::Mat image, int orientation)
{
    // Tags 5 to 8 swap width and height: 400 x 300 with tag 6 becomes 300 x 400. Tag 1 and values
    // outside 1 to 8 leave the picture as it is.
    switch (orientation) {
    case 2: cv::flip(image, image, 1); break;
    case 3: cv::rotate(image, image, cv::ROTATE_180); break;
    case 4: cv::flip(image, image, 0); break;
    case 5: cv::transpose(image, image); break;
    case 6: cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE); break;
    case 7:
        // A transpose followed by a half turn mirrors the picture along its other diagonal, which
        // no single call here does.
        cv::transpose(image, image);
        cv::rotate(image, image, cv::ROTATE_180);
        break;
    case 8: cv::rotate(image, image, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: break;
    }
    return image;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

/// Size and orientation tag of a TIFF's first picture.
struct TiffHeader {
    cv::Size size;
    int orientation = 1;
};

std::optional<TiffHeader> tiffHeader(const std::string& path)
{
    // These handlers are global to libtiff, so its messages stay silent for the later read in
    // readTiffReduced and for any other use in the process.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff)
        return std::nullopt;
    // TIFFGetField writes through untyped variable arguments, so these must have exactly the
    // widths libtiff uses for each tag: 32 bits for the sizes, 16 for the orientation.
    std::uint32_t width = 0, height = 0;
    std::uint16_t orientation = 1;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        return std::nullopt;
    // Gives 1, upright, when the tag is absent.
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    return TiffHeader{cv::Size(static_cast<int>(width), static_cast<int>(height)), orientation};
}

/// A TIFF read a strip or a tile at a time and averaged over `factor` x `factor` blocks (1: kept whole), then
/// turned upright; empty when libtiff cannot read it.
cv::Mat readTiffReduced(const std::string& path, const TiffHeader& header, int factor)
{
    // `header` must come from tiffHeader on the same path. Its size is in file order, before any
    // turning, and so are the coordinates given to the averager.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff)
        return {};
    const int width = header.size.width, height = header.size.height;
    BlockAverager blocks(header.size, factor);
    // libtiff gives a piece as packed RGBA words, flipped as it takes the orientation tag to ask: the rows bottom up
    // for a tag whose first row is the top, the columns right to left for one whose first column is the right. The
    // piece's own rows and columns are put back in file order here, and the whole picture turned at the end.
    const int tag = header.orientation;
    // Tag 1 reverses only the rows, tag 6 both rows and columns, and tags 4 and 8 neither.
    const bool rowsReversed = tag == 1 || tag == 2 || tag == 5 || tag == 6;
    const bool columnsReversed = tag == 2 || tag == 3 || tag == 6 || tag == 7;
    // `raster` holds the piece's `rows` x `cols` words from word `first` on, `stride` words a row.
    const auto addPiece = [&](const std::vector<std::uint32_t>& raster, size_t first, int stride, int x0, int y0,
                              int cols, int rows) {
        for (int r = 0; r < rows; ++r) {
            const std::uint32_t* line =
                raster.data() + first + static_cast<size_t>(rowsReversed ? rows - 1 - r : r) * stride;
            for (int c = 0; c < cols; ++c) {
                const std::uint32_t p = line[columnsReversed ? cols - 1 - c : c];
                const std::uint8_t bgra[4] = {
                    static_cast<std::uint8_t>(TIFFGetB(p)), static_cast<std::uint8_t>(TIFFGetG(p)),
                    static_cast<std::uint8_t>(TIFFGetR(p)), static_cast<std::uint8_t>(TIFFGetA(p))};
                blocks.add(x0 + c, y0 + r, bgra);
            }
        }
    };
    if (TIFFIsTiled(tiff.get())) {
        std::uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tileHeight);
        // A zero step would keep the loops below from ever moving on.
        if (tileWidth == 0 || tileHeight == 0)
            return {};
        const int tw = static_cast<int>(tileWidth), th = static_cast<int>(tileHeight);
        // Always a full tile, since libtiff fills the whole buffer even for a tile cut by the
        // edge.
        std::vector<std::uint32_t> raster(static_cast<size_t>(tw) * th);
        for (int y = 0; y < height; y += th)
            for (int x = 0; x < width; x += tw) {
                // libtiff wants the corner of a tile here; stepping by whole tiles from 0 ensures
                // that.
                if (!TIFFReadRGBATile(tiff.get(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                      raster.data()))
                    return {};
                // A tile cut by the picture's edge lies in the buffer's last rows.
                const int cols = std::min(tw, width - x), rows = std::min(th, height - y);
                // With tiles 256 high and a picture 600 high, the tile at y = 512 has 88 rows,
                // which start after 168 full lines. The stride stays a whole tile wide even when
                // fewer columns are used.
                addPiece(raster, static_cast<size_t>(th - rows) * tw, tw, x, y, cols, rows);
            }
    } else {
        std::uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // A file may name a strip taller than the picture, and the default is a huge number; the
        // clamp keeps the buffer to the picture's height. It also turns 0 into 1, so that the loop
        // advances.
        const int stripRows =
            static_cast<int>(std::clamp<std::uint32_t>(rowsPerStrip, 1, static_cast<std::uint32_t>(height)));
        std::vector<std::uint32_t> raster(static_cast<size_t>(width) * stripRows);
        for (int y = 0; y < height; y += stripRows) {
            if (!TIFFReadRGBAStrip(tiff.get(), static_cast<std::uint32_t>(y), raster.data()))
                return {};
            // The last strip may be shorter: at height 100 with 32 rows a strip, the one at y = 96
            // has 4. Unlike a cut tile, it starts at the first word of the buffer.
            addPiece(raster, 0, width, 0, y, width, std::min(stripRows, height - y));
        }
    }
    // Turning last means that only the reduced picture is moved about, not the full one.
    return orientedAsTagged(blocks.result(), tag);
}

/// A large WebP decoded straight to 1 / `factor` of its size by libwebp's own scaling.
cv::Mat readWebpReduced(const std::string& bytes, cv::Size stored, int factor)
{
    WebPDecoderConfig config;
    // Fails when the library's interface does not match the header this was built with.
    if (!WebPInitDecoderConfig(&config))
        return {};
    config.options.use_scaling = 1;
    config.options.scaled_width = stored.width / factor;
    config.options.scaled_height = stored.height / factor;
    // The decoder writes straight into this Mat, so it has to be allocated at the scaled size
    // before the call.
    cv::Mat bgra(config.options.scaled_height, config.options.scaled_width, CV_8UC4);
    config.output.colorspace = MODE_BGRA;
    // Tells libwebp that the pixels are not its own, so WebPFreeDecBuffer below leaves the Mat's
    // memory alone.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = bgra.data;
    config.output.u.RGBA.stride = static_cast<int>(bgra.step);
    config.output.u.RGBA.size = bgra.total() * bgra.elemSize();
    const VP8StatusCode status = WebPDecode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK)
        return {};
    return toBgr8(bgra);
}

// The JPEG decoder is asked for halves, quarters or eighths only, so the largest that still fits
// is tried first. With 3000 on the shorter side and 700 needed, an eighth gives 375 and is too
// small, a quarter gives 750 and is taken.
int reducedColourFlag(const cv::Size& size, int neededShorterSide)
{
    const int shorter = std::min(size.width, size.height);
    if (neededShorterSide <= 0)
        return cv::IMREAD_COLOR;
    if (shorter / 8 >= neededShorterSide)
        return cv::IMREAD_REDUCED_COLOR_8;
    if (shorter / 4 >= neededShorterSide)
        return cv::IMREAD_REDUCED_COLOR_4;
    if (shorter / 2 >= neededShorterSide)
        return cv::IMREAD_REDUCED_COLOR_2;
    return cv::IMREAD_COLOR;
}

} // namespace

PhotoFormat sniffPhotoFormat(const std::string& path)
{
    // Only the content decides; the file's extension is not looked at.
    const std::string head = readHead(path, 16);
    // The length is tested first, so a file shorter than the signature simply does not match.
    const auto starts = [&head](std::string_view text, size_t at = 0) {
        return head.size() >= at + text.size() && head.compare(at, text.size(), text) == 0;
    };
    if (head.size() >= 3 && byteAt(head, 0) == 0xFF && byteAt(head, 1) == 0xD8 && byteAt(head, 2) == 0xFF)
        return PhotoFormat::jpeg;
    if (starts("\x89PNG\r\n\x1a\n"))
        return PhotoFormat::png;
    if (starts("RIFF") && starts("WEBP", 8))
        return PhotoFormat::webp;
    // The big-endian signature contains a zero byte, at which a plain text literal would end, so
    // its last two bytes are compared one by one.
    if (starts("II*") || (starts("MM") && head.size() >= 4 && byteAt(head, 2) == 0 && byteAt(head, 3) == 42))
        return PhotoFormat::tiff;
    // The first four bytes are the box size, which varies, so the test starts at 4; the main brand
    // follows at 8. A container with a brand outside this list, such as a video, is not taken for
    // a picture.
    if (starts("ftyp", 4)) {
        for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"})
            if (starts(brand, 8))
                return PhotoFormat::heif;
    }
    if (starts("BM"))
        return PhotoFormat::bmp;
    // The explicit length of 8 is needed because the text begins with a zero byte and would
    // otherwise count as empty. The second test matches a bare codestream without that container.
    if (starts(std::string_view("\x00\x00\x00\x0cjP  ", 8)) ||
        (head.size() >= 4 && byteAt(head, 0) == 0xFF && byteAt(head, 1) == 0x4F && byteAt(head, 2) == 0xFF &&
         byteAt(head, 3) == 0x51))
        return PhotoFormat::jpeg2000;
    if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6')
        return PhotoFormat::portableMap;
    return PhotoFormat::unknown;
}

bool isCutJpeg(const std::string& path)
{
    // Follows the segments through the whole file and returns false once the end marker is
    // reached. A file that does not start as a JPEG also gives false, since it is not a cut one.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto at = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 2 || at(0) != 0xFF || at(1) != 0xD8)
        return false;
    size_t i = 2;
    while (true) {
        // Markers may be padded with any number of 0xFF bytes.
        if (i >= bytes.size() || at(i) != 0xFF)
            return true;
        while (i < bytes.size() && at(i) == 0xFF)
            ++i;
        if (i >= bytes.size())
            return true;
        const unsigned char marker = at(i++);
        // Whatever follows the end marker is ignored, so extra data appended to a photo do not
        // count against it.
        if (marker == 0xD9)
            return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // markers without a length
        if (i + 2 > bytes.size())
            return true;
        const size_t length = (size_t(at(i)) << 8) | at(i + 1);
        // `i` stands on the length bytes, which the length includes, so i + length is the start of
        // the next marker.
        if (length < 2 || i + length > bytes.size())
            return true;
        i += length;
        if (marker != 0xDA)
            continue;
        // Entropy-coded data follow a scan header: 0xFF there is stuffed with 0x00 or starts a restart marker.
        while (true) {
            while (i < bytes.size() && at(i) != 0xFF)
                ++i;
            // An 0xFF as the very last byte, or none at all, means that the scan never ended.
            if (i + 1 >= bytes.size())
                return true;
            const unsigned char next = at(i + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                // After two 0xFF bytes only one is skipped, because the second may itself begin a
                // marker; a stuffed zero or a restart marker is skipped whole.
                i += next == 0xFF ? 1 : 2;
                continue;
            }
            // Leaves `i` on the 0xFF, so the outer loop reads the marker. Progressive files come
            // through here once for each scan.
            break;
        }
    }
}

// `neededShorterSide` of 0 asks for the whole picture. Otherwise the result may be smaller than
// the file, while `storedSize` still tells the full size.
PhotoFile readPhoto(const std::string& path, int neededShorterSide)
{
    PhotoFile file;
    if (!std::ifstream(path, std::ios::binary)) {
        file.problem = PhotoProblem::missing;
        file.detail = "the file cannot be opened";
        return file;
    }
    file.format = sniffPhotoFormat(path);
    // Running out of memory and OpenCV's errors become problems in the result; other exceptions
    // reach the caller.
    try {
        switch (file.format) {
        case PhotoFormat::unknown:
            file.problem = PhotoProblem::notAPicture;
            file.detail = "the file does not start like a picture of any format we read";
            return file;
        // Returns directly and skips the checks at the end, so readHeif fills in size, problem and
        // detail itself.
        case PhotoFormat::heif: return readHeif(path, std::move(file), neededShorterSide);
        case PhotoFormat::jpeg: {
            const std::optional<cv::Size> size = jpegSize(path);
            // The check for a cut file comes before decoding because the JPEG decoder tends to
            // fill a missing end with grey and still deliver a picture. It reads the whole file,
            // so it runs only when the header is sound.
            if (!size || isCutJpeg(path)) {
                file.problem = PhotoProblem::damaged;
                file.detail = "the JPEG data end early or are broken";
                return file;
            }
            // This is the size before the orientation tag is applied. A 4000 x 3000 file that
            // decodes to 1500 x 2000 is recorded below as 3000 x 4000.
            file.storedSize = *size;
            const int flag = reducedColourFlag(*size, neededShorterSide);
            // The limit applies to a whole decode only; a reduced one needs at most a quarter of
            // the pixels.
            if (flag == cv::IMREAD_COLOR && megapixels(*size) > maxDecodedMegapixels) {
                file.problem = PhotoProblem::tooLarge;
                file.detail = "the picture has " + std::to_string(megapixels(*size)) + " megapixels";
                return file;
            }
            file.image = cv::imread(path, flag);
            if (!file.image.empty()) {
                std::ifstream stream(path, std::ios::binary);
                cv::ICCProfileReader reader(&stream);
                file.colorSpace = static_cast<cv::ICCProfileColorSpace>(reader.getColorSpace());
                // The orientation tag may have turned the picture.
                if ((file.image.cols > file.image.rows) != (size->width > size->height))
                    file.storedSize = cv::Size(size->height, size->width);
            }
            break;
        }
        case PhotoFormat::png: {
            const std::optional<PngHeader> header = pngHeader(path);
            if (!header) {
                file.problem = PhotoProblem::damaged;
                file.detail = "the PNG header is broken";
                return file;
            }
            file.storedSize = header->size;
            // Here the limit applies even when the picture would be reduced while it is read.
            if (megapixels(header->size) > maxDecodedMegapixels) {
                file.problem = PhotoProblem::tooLarge;
                file.detail = "the picture has " + std::to_string(megapixels(header->size)) + " megapixels";
                return file;
            }
            // A large photo is reduced while it is read.
            const int factor = reductionFactor(header->size, neededShorterSide);
            if (factor >= 2) {
                file.image = readPngReduced(path, factor);
                break;
            }
            // Alpha, grey with alpha and palettes (which may carry transparency) need every channel.
            const bool transparent = header->colourType == 4 || header->colourType == 6 || header->colourType == 3;
            // IMREAD_COLOR would drop the alpha channel and show whatever colour lies under it, so
            // such files are read unchanged and blended by toBgr8.
            file.image = toBgr8(cv::imread(path, transparent ? cv::IMREAD_UNCHANGED : cv::IMREAD_COLOR));
            break;
        }
        case PhotoFormat::webp: {
            std::ifstream stream(path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
            int width = 0, height = 0;
            // Reads the size from the header alone, without decoding the pixels.
            if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height)) {
                file.problem = PhotoProblem::damaged;
                file.detail = "the WebP header is broken";
                return file;
            }
            file.storedSize = cv::Size(width, height);
            const int factor = reductionFactor(file.storedSize, neededShorterSide);
            // With a factor of 2 or more only the scaled picture is allocated for the output, so
            // the limit is left to whole decodes.
            if (factor < 2 && megapixels(file.storedSize) > maxDecodedMegapixels) {
                file.problem = PhotoProblem::tooLarge;
                file.detail = "the picture has " + std::to_string(megapixels(file.storedSize)) + " megapixels";
                return file;
            }
            file.image = factor >= 2 ? readWebpReduced(bytes, file.storedSize, factor)
                                     : toBgr8(cv::imread(path, cv::IMREAD_UNCHANGED));
            break;
        }
        case PhotoFormat::tiff: {
            const std::optional<TiffHeader> header = tiffHeader(path);
            if (!header) {
                file.problem = PhotoProblem::damaged;
                file.detail = "the TIFF header is broken";
                return file;
            }
            // Tags 5 to 8 lay the picture on its side, so the reported size is swapped.
            // `header->size` stays in file order, which readTiffReduced needs; the shorter side is
            // the same either way.
            const bool turned = header->orientation >= 5 && header->orientation <= 8;
            file.storedSize = turned ? cv::Size(header->size.height, header->size.width) : header->size;
            const int factor = reductionFactor(header->size, neededShorterSide);
            if (factor < 2 && megapixels(header->size) > maxDecodedMegapixels) {
                file.problem = PhotoProblem::tooLarge;
                file.detail = "the picture has " + std::to_string(megapixels(header->size)) + " megapixels";
                return file;
            }
            file.image = readTiffReduced(path, *header, factor);
            break;
        }
        // The remaining formats are read whole and have no size yet; it is filled in from the
        // decoded picture at the end.
        default: file.image = toBgr8(cv::imread(path, cv::IMREAD_COLOR)); break;
        }
    } catch (const std::bad_alloc&) {
        // Drops any pixels already there, so that a failed read does not carry a picture.
        file.image.release();
        file.problem = PhotoProblem::tooLarge;
        file.detail = "not enough memory to decode the picture";
        return file;
    } catch (const cv::Exception& error) {
        file.image.release();
        file.problem = PhotoProblem::damaged;
        file.detail = error.what();
        return file;
    }
    // The common end for decoders that signal failure by an empty picture instead of an exception.
    if (file.image.empty()) {
        file.problem = PhotoProblem::damaged;
        if (file.detail.empty())
            file.detail = "the picture does not decode";
        return file;
    }
    if (file.storedSize.empty())
        file.storedSize = file.image.size();
    return file;
}

// An empty string means that the photo can be used. The technical `detail` is left out of the text
// shown to the user.
std::string photoProblemMessage(const PhotoFile& file)
{
    switch (file.problem) {
    case PhotoProblem::missing: return "The photo cannot be opened. Please choose it again.";
    case PhotoProblem::notAPicture:
        return "This file is not a picture. Please choose a photo (JPEG, PNG, HEIC, WebP or TIFF).";
    case PhotoProblem::damaged:
        return "This photo is damaged or incomplete and cannot be read. Please choose another copy of it.";
    case PhotoProblem::tooLarge:
        // The cast cuts off the fraction, so 123.9 megapixels is shown as 123.
        return "This photo is too large to read (" + std::to_string(static_cast<long>(megapixels(file.storedSize))) +
               " megapixels). Please choose one of at most " + std::to_string(static_cast<int>(maxDecodedMegapixels)) +
               " megapixels.";
    case PhotoProblem::none: break;
    }
    // Judged by the stored size and not by `image`, which may have been reduced on purpose. The
    // shorter side decides, so 3000 pixels one way do not make up for too few the other way.
    if (std::min(file.storedSize.width, file.storedSize.height) < minPhotoSide)
        return "This photo is too small (" + std::to_string(file.storedSize.width) + " x " +
               std::to_string(file.storedSize.height) + " pixels). Please choose one of at least " +
               std::to_string(minPhotoSide) + " pixels each way; " + std::to_string(recommendedPhotoSide) +
               " or more gives the sharpest avatar.";
    return {};
}

} // namespace vendrill
