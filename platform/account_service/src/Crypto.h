#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plumora::account_service {

/// `byteCount` bytes from the system's random generator, as lower-case hexadecimal. Throws when none are available.
std::string randomToken(std::size_t byteCount = 32);

/// SHA-256 of the text, as lower-case hexadecimal. Tokens are stored only in this form.
std::string sha256Hex(std::string_view text);

/// "pbkdf2_sha256$<rounds>$<salt, base64>$<hash, base64>" with a new random 16-byte salt.
std::string hashPassword(std::string_view password, int rounds);

/// Compares in constant time; a hash of another form never matches.
bool verifyPassword(std::string_view password, std::string_view storedHash);

/// Standard base64 with padding; nothing when the text is not base64.
std::optional<std::string> decodeBase64(std::string_view text);

bool equalInConstantTime(std::string_view a, std::string_view b);

} // namespace plumora::account_service
