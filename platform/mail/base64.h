// Base64 (RFC 4648), plain for header words and authentication, and in lines of 76 characters
// ended by CR LF for message bodies (RFC 2045).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlm::mail {

std::string Base64Encode(std::string_view data);
// Appends the lines; the last line is ended by CR LF too.
void Base64EncodeLines(const std::uint8_t* data, std::size_t size, std::string& out);
// False when the text holds anything but the alphabet, padding and line breaks.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace vlm::mail
