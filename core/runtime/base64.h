// Base64 in the standard alphabet with "=" padding, through the TLS library's block coder:
// the one implementation both libraries use. Callers keep their own rules on where padding
// and white space may stand; these functions see whole groups of four characters only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// True for the 64 characters of the alphabet ("=" is not one of them).
bool quil_base64_is_digit(char c) noexcept;

// The encoding of bytes, "=" padded, without line breaks. It is written once into the
// result's own buffer, so a caller encoding a secret has a single copy to wipe.
std::string quil_base64_encode(std::span<const uint8_t> bytes);

// Decodes whole groups: text.size() must be a multiple of 4, and every character a digit or
// "=", which counts as six zero bits wherever it stands. Writes the first out.size() bytes of
// the result and nothing beyond them; out.size() may not pass text.size() / 4 * 3. False, with
// out unspecified, for any other text or size.
bool quil_base64_decode_groups(std::string_view text, std::span<uint8_t> out) noexcept;
