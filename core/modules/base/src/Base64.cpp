#include "base/Base64.h"

#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int groupsPerLine = 18; // 72 characters
constexpr int base64EncodeChunkSize = 65536;

} // namespace

void base64_init_encodestate(base64_encodestate* state)
{
    state->step = base64_first_byte;
    state->carried = 0;
    state->groupCount = 0;
}

char base64_encode_value(char value, bool standard)
{
    const auto index = static_cast<unsigned char>(value);
    if (index > 63)
        return '=';
    return standard ? standardAlphabet[index] : urlSafeAlphabet[index];
}

int base64_encode_block(const char* in, int length, char* out, base64_encodestate* state, bool standard,
                        bool lineBreaks)
{
    const bool knownStep =
        state->step == base64_first_byte || state->step == base64_second_byte || state->step == base64_third_byte;
    if (!knownStep)
        return 0;

    char* written = out;
    auto put = [&](unsigned value) { *written++ = base64_encode_value(static_cast<char>(value), standard); };
    unsigned carried = static_cast<unsigned char>(state->carried);
    for (int i = 0; i < length; ++i) {
        const unsigned byte = static_cast<unsigned char>(in[i]);
        switch (state->step) {
        case base64_first_byte:
            put(byte >> 2);
            carried = (byte & 0x03u) << 4;
            state->step = base64_second_byte;
            break;
        case base64_second_byte:
            put(carried | byte >> 4);
            carried = (byte & 0x0fu) << 2;
            state->step = base64_third_byte;
            break;
        case base64_third_byte:
            put(carried | byte >> 6);
            put(byte & 0x3fu);
            carried = 0;
            state->step = base64_first_byte;
            if (++state->groupCount == groupsPerLine) {
                if (lineBreaks)
                    *written++ = '\n';
                state->groupCount = 0;
            }
            break;
        }
    }
    state->carried = static_cast<signed char>(carried);
    return static_cast<int>(written - out);
}

int base64_encode_blockend(char* out, base64_encodestate* state, bool standard, bool lineBreaks)
{
    char* written = out;
    const char carried = static_cast<char>(static_cast<unsigned char>(state->carried));
    switch (state->step) {
    case base64_second_byte:
        *written++ = base64_encode_value(carried, standard);
        *written++ = '=';
        *written++ = '=';
        break;
    case base64_third_byte:
        *written++ = base64_encode_value(carried, standard);
        *written++ = '=';
        break;
    case base64_first_byte: break;
    }
    if (lineBreaks)
        *written++ = '\n';
    return static_cast<int>(written - out);
}

namespace base64 {

encoder::encoder(int chunkSize, bool standard, bool lineBreaks)
    : state{}, chunkSize(chunkSize > 0 ? chunkSize : base64EncodeChunkSize), standard(standard), lineBreaks(lineBreaks)
{
    base64_init_encodestate(&state);
}

void encoder::encode(std::istream& in, std::ostream& out)
{
    base64_init_encodestate(&state);
    std::vector<char> input(static_cast<size_t>(chunkSize));
    // Four characters per three bytes rounded up, plus the line breaks.
    std::vector<char> output(2 * input.size() + 8);
    std::streamsize read = 0;
    do {
        in.read(input.data(), chunkSize);
        read = in.gcount();
        const int count =
            base64_encode_block(input.data(), static_cast<int>(read), output.data(), &state, standard, lineBreaks);
        out.write(output.data(), count);
    } while (read > 0 && in.good());
    const int count = base64_encode_blockend(output.data(), &state, standard, lineBreaks);
    out.write(output.data(), count);
    base64_init_encodestate(&state);
}

} // namespace base64

namespace vendrill {

std::string base16Encode(const void* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text(2 * size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string base64Encode(const void* data, size_t size)
{
    std::istringstream in(std::string(static_cast<const char*>(data), size));
    std::ostringstream out;
    base64::encoder(base64EncodeChunkSize, false, false).encode(in, out);
    return std::move(out).str();
}

} // namespace vendrill
