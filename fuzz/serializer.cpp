// Fuzz target: any host text through the request writer. The first byte picks the host's code
// page (UTF-8 or GBK). A text is converted and escaped, and the request parsed back with
// pugixml must hold exactly that text; or it is refused, with no_unicode_translation when it
// is not a text of the code page and invalid_data when it holds a character XML 1.0 cannot
// carry, and never otherwise (a strict UTF-8 decoder here decides which it must be). Texts of
// blanks alone are kept: the parse keeps whitespace-only character data.
#include "agent/code_page.hpp"
#include "soap/failure.hpp"
#include "soap/xml_writer.hpp"

#include <korvane/status.hpp>

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The code points of a text of well-formed UTF-8; std::nullopt when it is not one.
std::optional<std::vector<std::uint32_t>> decode_utf8(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n;
        std::uint32_t cp;
        std::uint32_t min;
        if (b < 0x80) { n = 0; cp = b; min = 0; }
        else if ((b & 0xE0) == 0xC0) { n = 1; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { n = 2; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { n = 3; cp = b & 0x07; min = 0x10000; }
        else return std::nullopt;
        if (i + n >= text.size()) return std::nullopt;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += n + 1;
    }
    return out;
}

bool xml_char(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool gbk = data[0] & 1;
    const std::string_view host(reinterpret_cast<const char *>(data + 1), size - 1);
    korvane::CodePage code_page;
    if (gbk && code_page.select("GBK") != 0) __builtin_trap();

    std::string wire;
    try {
        wire = code_page.to_utf8(host);
    } catch (const korvane::Failure &failure) {
        if (failure.status() != korvane::status::no_unicode_translation) __builtin_trap();
        if (!gbk && decode_utf8(host)) __builtin_trap();  // refused a text of well-formed UTF-8
        return 0;
    }
    const auto code_points = decode_utf8(wire);
    if (!code_points) __builtin_trap();  // let through a text that is not UTF-8
    if (!gbk && wire != host) __builtin_trap();
    bool carried = true;
    for (std::uint32_t cp : *code_points) carried = carried && xml_char(cp);

    korvane::RequestWriter writer("m");
    try {
        writer.element("v", wire);
    } catch (const korvane::Failure &failure) {
        if (failure.status() != korvane::status::invalid_data || carried) __builtin_trap();
        return 0;
    }
    if (!carried) __builtin_trap();  // wrote a character XML 1.0 cannot carry
    const std::string request = writer.finish();
    pugi::xml_document doc;
    if (!doc.load_buffer(request.data(), request.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                        pugi::encoding_utf8)) __builtin_trap();
    const pugi::xml_node value = doc.select_node("//m/v").node();
    if (!value || wire != value.text().get()) __builtin_trap();
    return 0;
}
