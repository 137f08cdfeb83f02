// reply_reader.cpp - the reply's envelope read in one pass: its encoding made UTF-8, then the
// path Envelope, Body, response element, result followed as the XML reader goes, SOAP prefixes
// resolved against the declarations of the three outer levels. Nothing else is kept.
#include "soap/reply_reader.hpp"

#include "agent/code_page.hpp"
#include "soap/dime.hpp"
#include "soap/xml_reader.hpp"

#include <korvane/status.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>
#include <strings.h>

namespace korvane {
namespace {

constexpr std::string_view kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

// The encoding named in the XML declaration, if any.
std::string declared_encoding(std::string_view document) {
    if (!document.starts_with("<?xml")) return {};
    const auto end = document.find("?>");
    const std::string_view declaration = document.substr(0, end);
    const auto at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    std::size_t i = at + 8;
    while (i < declaration.size() && (declaration[i] == ' ' || declaration[i] == '=')) ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return {};
    const char quote = declaration[i];
    const auto close = declaration.find(quote, i + 1);
    if (close == std::string_view::npos) return {};
    return std::string(declaration.substr(i + 1, close - i - 1));
}

bool is_utf8_name(std::string_view name) {
    return strcasecmp(std::string(name).c_str(), "UTF-8") == 0 ||
           strcasecmp(std::string(name).c_str(), "UTF8") == 0;
}

std::string charset_of(std::string_view content_type) {
    const auto at = content_type.find("charset=");
    if (at == std::string_view::npos) return {};
    std::string_view value = content_type.substr(at + 8);
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    const auto end = value.find_first_of("\"; ");
    return std::string(value.substr(0, end));
}

bool starts_with_bom(std::string_view document) {
    return document.starts_with("\xEF\xBB\xBF") || document.starts_with("\xFE\xFF") ||
           document.starts_with("\xFF\xFE");
}

// The encoding of a document whose declaration names none other than UTF-8, UTF-16 or
// UTF-32, found as XML's rules find it: by a byte-order mark, else by how "<" is written in
// the first four bytes (units wider than a byte put zero bytes among them); else UTF-8.
const char *unit_encoding(std::string_view d) {
    const auto starts = [d](std::string_view bytes) { return d.starts_with(bytes); };
    using namespace std::string_view_literals;
    if (starts("\x00\x00\xFE\xFF"sv) || starts("\x00\x00\x00<"sv)) return "UTF-32BE";
    if (starts("\xFF\xFE\x00\x00"sv) || starts("<\x00\x00\x00"sv)) return "UTF-32LE";
    if (starts("\xFE\xFF"sv) || starts("\x00<"sv)) return "UTF-16BE";
    if (starts("\xFF\xFE"sv) || starts("<\x00"sv)) return "UTF-16LE";
    return "UTF-8";
}

// A document in UTF-16 or UTF-32 (`unit` 2 or 4 bytes) as UTF-8, read here on every platform:
// a lone surrogate or a number beyond Unicode becomes U+FFFD, as invalid UTF-8 does later on;
// a last unit cut short is dropped.
std::string wide_to_utf8(std::string_view bytes, std::size_t unit, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() / unit * (unit == 2 ? 3 : 4));
    auto unit_at = [&](std::size_t i) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < unit; ++b) {
            const auto byte = static_cast<unsigned char>(bytes[i + (big_endian ? b : unit - 1 - b)]);
            value = (value << 8) | byte;
        }
        return value;
    };
    const std::size_t count = bytes.size() / unit;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = unit_at(i * unit);
        if (unit == 2 && code >= 0xD800 && code <= 0xDBFF && i + 1 < count) {
            const std::uint32_t low = unit_at((i + 1) * unit);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// The document in UTF-8 without a byte-order mark: `document` itself, or `converted`.
std::string_view as_utf8(std::string_view document, std::string_view charset, std::string &converted) {
    // A byte-order mark names the encoding before the declaration or the charset can.
    std::string encoding;
    if (!starts_with_bom(document)) {
        encoding = declared_encoding(document);
        if (encoding.empty()) encoding = std::string(charset);
    }
    if (encoding.empty() || is_utf8_name(encoding) || strncasecmp(encoding.c_str(), "UTF-16", 6) == 0 ||
        strncasecmp(encoding.c_str(), "UTF-32", 6) == 0)
        encoding = unit_encoding(document);
    if (encoding.starts_with("UTF-16") || encoding.starts_with("UTF-32")) {
        converted = wide_to_utf8(document, encoding[4] == '1' ? 2 : 4, encoding.ends_with("BE"));
        document = converted;
    } else if (encoding != "UTF-8") {
        try {
            converted = convert(document, encoding.c_str(), "UTF-8");
        } catch (const Failure &failure) {
            if (failure.status() == status::out_of_memory) throw;
            throw Failure(status::malformed_xml, "the reply is not a text in its declared encoding " + encoding);
        }
        document = converted;
    }
    if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
    return document;
}

// A namespace declaration on one of the outer elements: "xmlns" and what follows it in the
// attribute's name ("" for the default namespace, ":p" for the prefix p), as an offset into
// the document, and whether it names the SOAP envelope's namespace.
struct Declaration {
    std::uint32_t key_at;
    std::uint32_t key_length;
    bool envelope;
};

// Follows the reply as the reader goes: the envelope, its first Body, the element the Body
// holds and its first child element (or a Fault's faultcode and faultstring), keeping the
// text of what it needs and the namespace declarations of the three outer levels only.
class Rpc final : public xml::Events {
public:
    explicit Rpc(std::string_view document) : doc_(document) {}

    void element(std::size_t depth, std::string_view name, std::size_t at) override {
        depth_ = depth;
        name_ = name;
        at_ = at;
        if (depth < kScopes) scopes_[depth].clear();
    }

    void attribute(std::string_view name, std::string_view raw_value) override {
        if (depth_ >= kScopes || !name.starts_with("xmlns")) return;
        const std::string_view key = name.substr(5);
        if (!key.empty() && key.front() != ':') return;
        scopes_[depth_].push_back(Declaration{static_cast<std::uint32_t>(key.data() - doc_.data()),
                                              static_cast<std::uint32_t>(key.size()),
                                              xml::attribute_value(raw_value) == kEnvelopeNs});
    }

    void attributes_done() override {
        if (depth_ < kScopes) {
            // Sorted by key, the first declaration of each key kept: the one that counts.
            auto &scope = scopes_[depth_];
            std::stable_sort(scope.begin(), scope.end(), [this](const Declaration &a, const Declaration &b) {
                return key(a) < key(b);
            });
            scope.erase(std::unique(scope.begin(), scope.end(),
                                    [this](const Declaration &a, const Declaration &b) { return key(a) == key(b); }),
                        scope.end());
        }
        switch (depth_) {
            case 0:
                if (!seen_envelope_) {
                    seen_envelope_ = true;
                    in_envelope_ = true;
                    envelope_ok_ = is_soap("Envelope");
                }
                break;
            case 1:
                if (in_envelope_ && envelope_ok_ && !seen_body_ && is_soap("Body")) {
                    seen_body_ = true;
                    in_body_ = true;
                }
                break;
            case 2:
                if (in_body_ && !seen_response_) {
                    seen_response_ = true;
                    in_response_ = true;
                    fault_ = is_soap("Fault");
                }
                break;
            case 3:
                if (!in_response_) break;
                if (!fault_ && !seen_result_) {
                    seen_result_ = true;
                    capture(result_, true);
                } else if (fault_ && name_ == "faultcode" && !seen_code_) {
                    seen_code_ = true;
                    capture(code_, false);
                } else if (fault_ && name_ == "faultstring" && !seen_reason_) {
                    seen_reason_ = true;
                    capture(reason_, false);
                }
                break;
        }
    }

    void end(std::size_t depth) override {
        if (capture_ && depth == 3) capture_ = nullptr;
        if (depth == 2) in_response_ = false;
        if (depth == 1) in_body_ = false;
        if (depth == 0) in_envelope_ = false;
    }

    void text(std::string_view piece) override {
        if (capture_) capture_->append(piece);
    }

    // The verdict once the whole document has been read.
    std::string result() {
        if (!seen_envelope_ || !envelope_ok_) throw Failure(status::not_soap);
        if (!seen_body_) throw Failure(status::not_soap, "no Body in the envelope");
        if (fault_) throw Failure(status::soap_fault, code_ + ": " + reason_);
        if (!seen_result_) throw Failure(status::no_object);
        return std::move(result_);
    }

private:
    static constexpr std::size_t kScopes = 3;

    std::string_view key(const Declaration &d) const { return doc_.substr(d.key_at, d.key_length); }

    // Whether the element just read is the SOAP envelope's element `local`: its local name,
    // and the namespace its prefix is bound to on it or the nearest outer element.
    bool is_soap(std::string_view local) const {
        const auto colon = name_.find(':');
        if ((colon == std::string_view::npos ? name_ : name_.substr(colon + 1)) != local) return false;
        const std::string wanted =
            colon == std::string_view::npos ? std::string() : ":" + std::string(name_.substr(0, colon));
        for (std::size_t d = depth_ + 1; d-- > 0;) {
            const auto &scope = scopes_[d];
            const auto found = std::lower_bound(scope.begin(), scope.end(), wanted,
                                                [this](const Declaration &a, const std::string &k) {
                                                    return key(a) < std::string_view(k);
                                                });
            if (found != scope.end() && key(*found) == wanted) return found->envelope;
        }
        return false;
    }

    // Keeps the text below the element just read; the result's text can be no longer than
    // the rest of the document, so it is given that room once instead of growing.
    void capture(std::string &into, bool reserve) {
        if (reserve) into.reserve(doc_.size() - at_);
        capture_ = &into;
    }

    std::string_view doc_;
    std::size_t depth_ = 0;
    std::string_view name_;
    std::size_t at_ = 0;
    std::vector<Declaration> scopes_[kScopes];
    bool seen_envelope_ = false, in_envelope_ = false, envelope_ok_ = false;
    bool seen_body_ = false, in_body_ = false;
    bool seen_response_ = false, in_response_ = false, fault_ = false;
    bool seen_result_ = false, seen_code_ = false, seen_reason_ = false;
    std::string *capture_ = nullptr;
    std::string result_, code_, reason_;
};

}  // namespace

std::string read_envelope_result(std::string_view document, std::string_view charset) {
    try {
        std::string converted;
        const std::string_view utf8 = as_utf8(document, charset, converted);
        Rpc rpc(utf8);
        xml::read_document(utf8, rpc);
        return rpc.result();
    } catch (const std::bad_alloc &) {
        throw Failure(status::out_of_memory);
    }
}

std::string read_rpc_result(const HttpReply &reply) {
    std::string_view document = reply.body;
    const bool dime = strncasecmp(reply.content_type.c_str(), "application/dime", 16) == 0;
    std::string joined;  // the envelope's chunks, when it comes chunked
    if (dime) {
        try {
            document = dime_first_payload(reply.body, joined);
        } catch (const std::bad_alloc &) {
            throw Failure(status::out_of_memory);
        }
    }
    const std::string charset = dime ? std::string() : charset_of(reply.content_type);
    if (reply.status >= 200 && reply.status < 300) return read_envelope_result(document, charset);
    // An error status: a SOAP Fault says more than the status does; anything else is the
    // status itself.
    const std::uint32_t status = status::http_status_base + static_cast<std::uint32_t>(reply.status & 0xFFFF);
    try {
        read_envelope_result(document, charset);
    } catch (const Failure &failure) {
        if (failure.status() == status::soap_fault || failure.status() == status::out_of_memory) throw;
        if (failure.status() != status::no_object) throw Failure(status, "no SOAP reply");
    }
    throw Failure(status, "a SOAP reply without a Fault");
}

}  // namespace korvane
