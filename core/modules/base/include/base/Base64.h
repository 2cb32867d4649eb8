#pragma once

// Hexadecimal and base64 text of bytes. The block encoder keeps libb64's names but takes the alphabet and the line
// breaks as arguments, with C++ linkage: never include <b64/encode.h> beside this header (its decoder is fine).

#include <cstddef>
#include <iosfwd>
#include <string>

enum base64_encodestep { base64_first_byte, base64_second_byte, base64_third_byte };

/// Where the block encoder stands inside a group of three input bytes.
struct base64_encodestate {
    base64_encodestep step;
    signed char carried; ///< Bits of the group not yet written, already shifted into place for the next character.
    int groupCount;      ///< Groups of four characters written on the current line.
};

void base64_init_encodestate(base64_encodestate* state);

/// The character of a 6-bit value in the standard (`+/`) or URL-safe (`-_`) alphabet; "=" above 63.
char base64_encode_value(char value, bool standard);

/// Encodes `length` bytes, continuing `state`; returns the characters written. With line breaks, a line holds 72.
/// `out` needs room for 4 * (length + 2) / 3 + length / 54 + 1 characters.
int base64_encode_block(const char* in, int length, char* out, base64_encodestate* state, bool standard,
                        bool lineBreaks);

/// Writes the end of the text (padding, and the final line break when line breaks are on); at most four characters.
int base64_encode_blockend(char* out, base64_encodestate* state, bool standard, bool lineBreaks);

namespace base64 {

/// Encodes a whole stream, `chunkSize` input bytes at a time.
struct encoder {
    explicit encoder(int chunkSize = 65536, bool standard = true, bool lineBreaks = false);
    void encode(std::istream& in, std::ostream& out);

    base64_encodestate state;
    int chunkSize;
    bool standard;
    bool lineBreaks;
};

} // namespace base64

namespace vendrill {

/// Two lower-case hexadecimal digits per byte.
std::string base16Encode(const void* data, size_t size);

/// URL-safe base64 (`-` and `_`), padded with "=", on one line.
std::string base64Encode(const void* data, size_t size);

} // namespace vendrill
