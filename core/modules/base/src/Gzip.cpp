/*
 * Compresses a whole in-memory string to gzip and expands it again through zlib. Both directions
 * run the same loop: grow the output buffer when it is full, point the stream at what remains on
 * both sides, call zlib once, then add the bytes used and written to running counts. Each call
 * sets up and ends its own stream, so calls share no state.
 */
#include "base/Gzip.h"

#include "base/Check.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vendrill {
namespace {

constexpr int gzipWindowBits = 31; // a 32 KiB window inside a gzip header and trailer
constexpr int defaultMemoryLevel = 8;
constexpr size_t smallestInflateBuffer = 1024;

/// zlib counts in 32 bits; longer buffers go through in several calls.
uInt clampedCount(size_t count)
{
    return static_cast<uInt>(std::min<size_t>(count, UINT_MAX));
}

/// Points the stream at what is left of the input and of the output.
void pointStream(z_stream& stream, const std::string& input, size_t consumed, std::string& output, size_t produced)
{
    // The pointers are worked out anew before each zlib call because growing the output string may
    // move its storage. The const_cast is there for zlib's non-const input pointer.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    stream.avail_in = clampedCount(input.size() - consumed);
    stream.next_out = reinterpret_cast<Bytef*>(output.data() + produced);
    stream.avail_out = clampedCount(output.size() - produced);
}

} // namespace

bool gzipDeflate(const std::string& plain, std::string& out)
{
    z_stream stream{};
    int code = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, defaultMemoryLevel,
                            Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        LOG(ERROR) << "ZLIB deflateInit error: " << code;
        return false;
    }

    std::string buffer(deflateBound(&stream, plain.size()), '\0');
    size_t consumed = 0;
    size_t produced = 0;
    do {
        if (produced == buffer.size())
            buffer.resize(2 * buffer.size());
        pointStream(stream, plain, consumed, buffer, produced);
        const uInt inputBefore = stream.avail_in;
        const uInt outputBefore = stream.avail_out;
        // Z_FINISH may only go with the final piece of input. With 5 GiB left, the first call is
        // offered 4294967295 bytes and no finish; once those are used up, the remaining 1073741825
        // fit the 32-bit count and the stream is finished.
        const bool lastInput = plain.size() - consumed == inputBefore;
        code = deflate(&stream, lastInput ? Z_FINISH : Z_NO_FLUSH);
        consumed += inputBefore - stream.avail_in;
        produced += outputBefore - stream.avail_out;
    } while (code == Z_OK);
    deflateEnd(&stream);

    if (code != Z_STREAM_END) {
        LOG(ERROR) << "ZLIB deflate error: " << code;
        return false;
    }
    buffer.resize(produced);
    // The result is handed over only here, so a failed call leaves the caller's string as it was.
    out = std::move(buffer);
    return true;
}

bool gzipInflate(const std::string& compressed, std::string& out)
{
    out.clear();
    if (compressed.empty())
        return true;

    z_stream stream{};
    if (inflateInit2(&stream, gzipWindowBits) != Z_OK)
        return false;

    // The minimum keeps the buffer from starting tiny: 100 compressed bytes start with 1024 bytes
    // of room, then 2048, 4096 and so on.
    std::string buffer(std::max(compressed.size(), smallestInflateBuffer), '\0');
    size_t consumed = 0;
    size_t produced = 0;
    bool complete = false;
    for (;;) {
        if (produced == buffer.size())
            buffer.resize(2 * buffer.size());
        pointStream(stream, compressed, consumed, buffer, produced);
        const uInt inputBefore = stream.avail_in;
        const uInt outputBefore = stream.avail_out;
        const int code = inflate(&stream, Z_NO_FLUSH);
        consumed += inputBefore - stream.avail_in;
        produced += outputBefore - stream.avail_out;

        // Success needs a stream end exactly at the end of the input. Z_BUF_ERROR with no output
        // room left only means that the buffer must grow; with room left it means that the input
        // ran out too early.
        if (code == Z_STREAM_END) {
            if (consumed == compressed.size()) {
                complete = true;
                break;
            }
            inflateReset(&stream); // gzip writes one stream after another into one file
        } else if (code != Z_OK && !(code == Z_BUF_ERROR && stream.avail_out == 0)) {
            break; // damaged, not gzip, or the input ended inside a stream
        }
    }
    const bool released = inflateEnd(&stream) == Z_OK;
    if (!complete || !released)
        return false;
    buffer.resize(produced);
    out = std::move(buffer);
    return true;
}

} // namespace vendrill
