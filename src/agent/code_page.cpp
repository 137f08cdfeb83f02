// code_page.cpp - conversions between the host's code page and UTF-8 (the conversion itself
// is the platform's: agent/text_converter.hpp).
#include "agent/code_page.hpp"

#include "agent/text_converter.hpp"
#include "soap/failure.hpp"

#include <korvane/status.hpp>

namespace korvane {
namespace {

// Keeps the host's texts and the wire's UTF-8 apart. CodePage::select admits a code page only
// after probing it, and to_utf8 and from_utf8 then rely on what the probe proved, above all that
// ASCII maps to itself. In UTF-8 mode no converter runs; a hand-written sequence check does the
// work, strict on the way out and replacing bad bytes on the way in.
bool same_ascii_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool names_utf8(std::string_view name) {
    return same_ascii_letters(name, "UTF-8") || same_ascii_letters(name, "UTF8");
}

// Length in bytes, lead byte included, of the sequence starting at "at", or 0 if it is malformed
// or cut short. "at" must be inside the text. Callers must step past a 0 themselves or they would
// loop forever.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t need;
    std::uint32_t cp;
    if (b < 0x80) return 1;
    // C0 and C1 could only start overlong forms and F5 upwards lies past U+10FFFF, so these fall
    // through to 0, as does a stray continuation byte.
    if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { need = 2; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { need = 3; cp = b & 0x07; }
    else return 0;
    if (at + need >= text.size()) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, and F4 90 80 80 to
    // 0x110000.
    if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string convert(std::string_view text, const char *from, const char *to) {
    // The converter takes the target first, the reverse of this function's own order.
    TextConverter converter(to, from);
    if (!converter.ok()) throw Failure(status::invalid_code_page);
    std::string out;
    if (!converter.convert(text, out)) throw Failure(status::no_unicode_translation);
    return out;
}

// The members change only once every check has passed, so a refused name leaves the previous code
// page in force.
std::uint32_t CodePage::select(std::string_view name) {
    if (names_utf8(name)) {
        name_ = "UTF-8";
        utf8_ = true;
        return status::ok;
    }
    const std::string candidate(name);
    // A slash would let iconv suffixes such as "//TRANSLIT" through, which substitute characters
    // instead of reporting them.
    if (candidate.empty() || candidate.find('/') != std::string::npos) return status::invalid_code_page;
    const TextConverter to(candidate.c_str(), "UTF-8");
    const TextConverter from("UTF-8", candidate.c_str());
    if (!to.ok() || !from.ok()) return status::invalid_code_page;
    // A host's 8-bit code page holds ASCII as itself, one byte each way: that refuses UTF-16,
    // UTF-32, UCS-2 and UCS-4 in every byte order (wider units, zero bytes inside a text),
    // UTF-7 (which writes "+" and "~" otherwise) and EBCDIC, which would all reach the host as
    // something other than the text.
    std::string ascii(128, '\0');
    for (std::size_t i = 0; i < ascii.size(); ++i) ascii[i] = static_cast<char>(i);
    try {
        if (convert(ascii, "UTF-8", candidate.c_str()) != ascii ||
            convert(ascii, candidate.c_str(), "UTF-8") != ascii)
            return status::invalid_code_page;
    } catch (const Failure &) {
        return status::invalid_code_page;
    }
    name_ = candidate;
    utf8_ = false;
    return status::ok;
}

std::string CodePage::to_utf8(std::string_view host) const {
    if (utf8_) {
        if (!is_valid_utf8(host)) throw Failure(status::no_unicode_translation);
        return std::string(host);
    }
    bool ascii = true;
    for (unsigned char c : host) ascii = ascii && c < 0x80;
    // Needs no converter because select admits only code pages that hold ASCII as itself.
    if (ascii) return std::string(host);
    return convert(host, name_.c_str(), "UTF-8");
}

std::string CodePage::from_utf8(std::string_view utf8) const {
    std::string out;
    out.reserve(utf8.size());
    if (utf8_) {
        for (std::size_t i = 0; i < utf8.size();) {
            const std::size_t n = utf8_sequence_length(utf8, i);
            if (n == 0) {
                // U+FFFD, one for each bad byte: a text ending in a lone E2 82 gets two.
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(utf8, i, n);
                i += n;
            }
        }
        return out;
    }
    TextConverter converter(name_.c_str(), "UTF-8");
    if (!converter.ok()) throw Failure(status::invalid_code_page);
    // Character by character, so that one that cannot be mapped becomes '?' alone.
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = utf8_sequence_length(utf8, i);
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            out.push_back(utf8[i]);
            ++i;
            continue;
        }
        if (n == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        // A whole sequence goes in at once, so an unmappable three-byte character gives one "?",
        // not three.
        if (!converter.convert(utf8.substr(i, n), out)) out.push_back('?');
        i += n;
    }
    return out;
}

}  // namespace korvane
