/*
 * Checks the base16 and base64 encoders against fixed texts, against each other and against the
 * basenc program. Two helpers serve the tests: one runs the stream encoder with a chosen alphabet
 * and line breaks, the other makes repeatable bytes. The one-shot function, the stream encoder and
 * the block functions with their explicit state should agree on the same input.
 */
#include "base/Base64.h"

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <random>
#include <sstream>

using vendrill::base16Encode;
using vendrill::base64Encode;

namespace {

std::string encodeWith(const std::string& bytes, bool standard, bool lineBreaks)
{
    std::istringstream in(bytes);
    std::ostringstream out;
    base64::encoder(7, standard, lineBreaks).encode(in, out); // a small chunk crosses groups between reads
    return out.str();
}

std::string randomBytes(size_t size)
{
    // Seeding with the size makes a failure repeatable: the same size gives the same bytes.
    std::mt19937 random(size);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

} // namespace

TEST(Base16, WritesTwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(base16Encode("\x00\xab\x0f", 3), "00ab0f");
    EXPECT_EQ(base16Encode("", 0), "");
}

TEST(Base64, EncodesUrlSafeWithPaddingOnOneLine)
{
    // The bytes fb ff split into the six-bit values 62, 63 and 60, which give "-_8" and one
    // padding sign; the standard alphabet writes the first two as "+/".
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xfb\xff", "-_8="}, {"\xfb\xef\xbe", "----"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(base64Encode(bytes.data(), bytes.size()), text) << text;

    const std::string hundred = randomBytes(100);
    const std::string text = base64Encode(hundred.data(), hundred.size());
    // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 = 136.
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_THAT(base64Encode("12345678", 8), testing::MatchesRegex("[A-Za-z0-9_-]{11}="));
}

TEST(Base64, StandardAlphabetAndLineBreaks)
{
    EXPECT_EQ(encodeWith("\xfb\xff", true, false), "+/8=");

    const std::string line(72, 'A');
    // 54 bytes fill exactly one line of 72 characters. The full line brings its own break and the
    // end adds another, hence two; a 55th byte starts a second line instead.
    EXPECT_EQ(encodeWith(std::string(54, '\0'), false, true), line + "\n\n");
    EXPECT_EQ(encodeWith(std::string(55, '\0'), false, true), line + "\nAA==\n");
}

TEST(Base64, BlockEncoderMayBeFedByteByByte)
{
    const std::string bytes = randomBytes(200);
    base64_encodestate state;
    base64_init_encodestate(&state);
    // 200 bytes need 67 * 4 = 268 characters plus a few line breaks, so 400 leaves room.
    std::string text(400, '\0');
    int written = 0;
    for (const char& byte : bytes)
        written += base64_encode_block(&byte, 1, text.data() + written, &state, true, true);
    written += base64_encode_blockend(text.data() + written, &state, true, true);
    text.resize(static_cast<size_t>(written));
    EXPECT_EQ(text, encodeWith(bytes, true, true));
}

TEST(Base64, AgreesWithCoreutils)
{
    const test_support::TemporaryDirectory folder;
    // The sizes leave remainders of 0, 1 and 2 when divided by three, so each form of padding
    // occurs.
    for (const size_t size : {1, 2, 3, 1000, 70001}) {
        const std::string bytes = randomBytes(size);
        test_support::writeFile(folder / "bytes", bytes);
        const auto result = test_support::run({"basenc", "--base64url", "--wrap=0", folder / "bytes"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(base64Encode(bytes.data(), bytes.size()), result.output) << size;
    }
}
