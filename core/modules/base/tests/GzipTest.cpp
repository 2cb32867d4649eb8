/*
 * Checks that gzip compression and decompression undo each other, refuse broken input and work
 * with the gzip program. The helpers supply compressed text, repeatable noise that hardly
 * compresses, and a zlib stream that has the wrong wrapper. Output strings often start out as
 * "stale", so that a result which was appended or left untouched is noticed.
 */
#include "base/Gzip.h"

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <zlib.h>

#include <random>

using vendrill::gzipDeflate;
using vendrill::gzipInflate;

namespace {

std::string deflated(const std::string& plain)
{
    std::string compressed;
    EXPECT_TRUE(gzipDeflate(plain, compressed));
    return compressed;
}

std::string noise(size_t size)
{
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

/// A zlib-wrapped stream: valid deflate data, but not gzip.
std::string zlibWrapped(const std::string& plain)
{
    // compressBound gives the worst-case size; compress then stores the real one in size, and the
    // string is cut to it.
    std::string out(compressBound(plain.size()), '\0');
    uLongf size = out.size();
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    out.resize(size);
    return out;
}

} // namespace

TEST(Gzip, RoundTrips)
{
    for (const std::string& plain :
         {std::string("x"), std::string(64, 'a'), noise(65), noise(100000),
          std::string(10'000'000, '\0')}) { // NOLINT(bugprone-string-constructor): 10 MB on purpose
        std::string restored = "stale";
        EXPECT_TRUE(gzipInflate(deflated(plain), restored));
        EXPECT_EQ(restored, plain) << plain.size();
    }
}

TEST(Gzip, EmptyInputs)
{
    const std::string empty = deflated("");
    // An empty stream is a 10-byte header, a 2-byte empty block and an 8-byte trailer.
    EXPECT_EQ(empty.size(), 20u);
    std::string restored = "stale";
    EXPECT_TRUE(gzipInflate(empty, restored));
    EXPECT_EQ(restored, "");
    // Input of no bytes holds no stream at all and still succeeds, unlike a stream that is cut
    // short.
    EXPECT_TRUE(gzipInflate("", restored));
}

TEST(Gzip, RefusesDataThatDoesNotEndAStream)
{
    const std::string plain = noise(5000) + std::string(5000, 'z');
    const std::string good = deflated(plain);
    std::string damaged = good;
    damaged[damaged.size() / 2] ^= 0x55;

    // Losing one byte only damages the trailer, yet it must be refused. Trailing junk is refused
    // as well, although a complete stream comes before it.
    for (const std::string& bad : {good.substr(0, good.size() - 1), good.substr(0, good.size() / 2), damaged,
                                   zlibWrapped(plain), std::string("plain text, no gzip at all"), good + "junk"}) {
        std::string out = "stale";
        EXPECT_FALSE(gzipInflate(bad, out)) << bad.size();
        // No partly inflated data may remain after a failure.
        EXPECT_EQ(out, "");
    }
}

TEST(Gzip, ReadsStreamsOneAfterAnother)
{
    std::string out;
    // The gzip format allows streams to be joined; their contents follow each other in the output.
    EXPECT_TRUE(gzipInflate(deflated("first ") + deflated("second"), out));
    EXPECT_EQ(out, "first second");
}

TEST(Gzip, TheGzipProgramReadsOursAndWeReadItsOwn)
{
    const test_support::TemporaryDirectory folder;
    // The noise and the long run make the data part incompressible and part highly repetitive.
    const std::string plain = noise(3000) + std::string(30000, 'q');

    test_support::writeFile(folder / "ours.gz", deflated(plain));
    auto result = test_support::run({"gzip", "--decompress", "--keep", folder / "ours.gz"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(test_support::readFile(folder / "ours"), plain);

    test_support::writeFile(folder / "theirs", plain);
    // Compressing a named file stores its name in the header, an optional field that the reader
    // has to skip.
    result = test_support::run({"gzip", "-9", "--keep", folder / "theirs"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::string out;
    EXPECT_TRUE(gzipInflate(test_support::readFile(folder / "theirs.gz"), out));
    EXPECT_EQ(out, plain);
}
