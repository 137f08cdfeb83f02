// korvane/device_key.hpp - device keys: the service's endpoint URL, hidden in hex pairs.
//
// A key is a base written as two hex digits, then one pair per byte of the URL, each pair
// being (byte + base) modulo 256. "0A72..." under base 0x0A carries 0x68 ('h') first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Decodes a key into the endpoint URL. Never fails: malformed pieces only change the bytes.
// A piece is read as C's "%x" reads it (blanks, a sign, "0x", hex digits); a piece without
// digits repeats the previous byte. A piece equal to the base gives a zero byte.
std::string decode_device_key(std::string_view key);

// Makes a key for an endpoint URL under a base (digits in upper case).
std::string encode_device_key(std::string_view endpoint_url, std::uint8_t base = 0x5A);

}  // namespace korvane
