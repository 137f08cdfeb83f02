// Fuzz target: the device key decoder against a straightforward reference that does what the
// key format says, with sscanf("%x") on each NUL-terminated piece of two characters (but for
// glibc's reading of a bare "0x"); and
// encoding any URL under any base decodes back to that URL.
#include <korvane/device_key.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string reference_decode(std::string_view key) {
    auto scan = [key](std::size_t at, unsigned &value) {
        char piece[3] = {};
        std::memcpy(piece, key.data() + at, std::min<std::size_t>(2, key.size() - at));
        // "0x" with no digit after it reads nothing, as the C standard has it; glibc's sscanf
        // takes it for 0. In a piece of two characters it can only be the whole piece.
        if (piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) return;
        unsigned read = 0;
        if (std::sscanf(piece, "%x", &read) == 1) value = read;
    };
    unsigned base = 0;
    unsigned byte = 0;
    if (!key.empty()) scan(0, base);
    std::string url;
    for (std::size_t at = 2; at < key.size(); at += 2) {
        scan(at, byte);
        url.push_back(static_cast<char>((byte - base) & 0xFFu));
    }
    return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    if (korvane::decode_device_key(input) != reference_decode(input)) __builtin_trap();
    if (size > 0) {
        const std::string_view url = input.substr(1);
        if (korvane::decode_device_key(korvane::encode_device_key(url, data[0])) != url) __builtin_trap();
    }
    return 0;
}
