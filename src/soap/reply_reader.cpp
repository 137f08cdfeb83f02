// reply_reader.cpp - the reply's envelope parsed with pugixml; SOAP prefixes resolved here,
// since pugixml keeps names as written.
#include "soap/reply_reader.hpp"

#include "agent/code_page.hpp"
#include "soap/dime.hpp"

#include <korvane/status.hpp>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace korvane {
namespace {

constexpr std::string_view kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";

std::string_view local_name(std::string_view qname) {
    const auto colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The namespace a qualified name's prefix is bound to, looking outwards from `node`.
std::string_view namespace_of(pugi::xml_node node) {
    const std::string_view qname = node.name();
    const auto colon = qname.find(':');
    std::string attribute = colon == std::string_view::npos
                                ? std::string("xmlns")
                                : "xmlns:" + std::string(qname.substr(0, colon));
    for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
        if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
    }
    return {};
}

bool is_soap(pugi::xml_node node, std::string_view local) {
    return node.type() == pugi::node_element && local_name(node.name()) == local &&
           namespace_of(node) == kEnvelopeNs;
}

pugi::xml_node first_element(pugi::xml_node parent) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element) return n;
    return {};
}

// All character data below `node`, in document order, without recursion.
std::string text_content(pugi::xml_node node) {
    std::string text;
    pugi::xml_node n = node.first_child();
    while (n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != node && !n.next_sibling()) n = n.parent();
        if (!n || n == node) break;
        n = n.next_sibling();
    }
    return text;
}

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

// Whether pugixml, left to find the encoding itself, may read the document as UTF-16 or
// UTF-32: only when its first four bytes say so, by a byte-order mark or by a "<" in units
// wider than a byte, which puts a zero byte among them. Anything else it reads as UTF-8.
bool may_be_read_wide(std::string_view document) {
    return document.starts_with("\xFE\xFF") || document.starts_with("\xFF\xFE") ||
           document.substr(0, 4).find('\0') != std::string_view::npos;
}

bool starts_with_bom(std::string_view document) {
    return document.starts_with("\xEF\xBB\xBF") || document.starts_with("\xFE\xFF") ||
           document.starts_with("\xFF\xFE");
}

// What pugixml makes of "&#...;" where it decodes references: a run of decimal digits, or of
// hex digits after a lower-case "x", then ";"; anything else stays text as written.
void check_references(std::string_view value) {
    for (std::size_t at = value.find("&#"); at != std::string_view::npos; at = value.find("&#", at + 2)) {
        std::size_t i = at + 2;
        const bool hex = i < value.size() && value[i] == 'x';
        if (hex) ++i;
        const std::size_t first = i;
        std::uint32_t code = 0;
        for (; i < value.size(); ++i) {
            const char c = value[i];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
            else break;
            code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + digit, 0x110000);
        }
        if (i == first || i == value.size() || value[i] != ';') continue;
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        if (allowed) continue;
        char name[16];
        if (code > 0x10FFFF)
            throw Failure(status::malformed_xml, "a character reference beyond U+10FFFF");
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
        throw Failure(status::malformed_xml,
                      std::string("a character reference to ") + name + ", which XML 1.0 forbids");
    }
}

// pugixml decodes a character reference to any number, a zero among them, which ends the
// text there. The document is read once more with references left as written, and every text
// and attribute value where pugixml would decode one is looked at, without recursion.
void refuse_forbidden_references(std::string_view document, pugi::xml_encoding encoding, unsigned options) {
    pugi::xml_document doc;
    if (!doc.load_buffer(document.data(), document.size(), options & ~pugi::parse_escapes, encoding)) return;
    pugi::xml_node n = doc.first_child();
    while (n) {
        if (n.type() == pugi::node_pcdata) check_references(n.value());
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) check_references(a.value());
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling()) n = n.parent();
        if (n) n = n.next_sibling();
    }
}

}  // namespace

std::string read_envelope_result(std::string_view document, std::string_view charset) {
    // A byte-order mark names the encoding before the declaration or the charset can.
    std::string encoding;
    if (!starts_with_bom(document)) {
        encoding = declared_encoding(document);
        if (encoding.empty()) encoding = std::string(charset);
    }
    std::string converted;
    pugi::xml_encoding parse_as = pugi::encoding_auto;
    if (!encoding.empty() && !is_utf8_name(encoding) &&
        strncasecmp(encoding.c_str(), "UTF-16", 6) != 0 &&
        strncasecmp(encoding.c_str(), "UTF-32", 6) != 0) {
        try {
            converted = convert(document, encoding.c_str(), "UTF-8");
        } catch (const Failure &) {
            throw Failure(status::malformed_xml, "the reply is not a text in its declared encoding " + encoding);
        }
        document = converted;
        parse_as = pugi::encoding_utf8;
    }

    pugi::xml_document doc;
    constexpr unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata;
    const pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size(), options, parse_as);
    if (!parsed) {
        throw Failure(status::malformed_xml,
                      std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
    }
    pugi::xml_node envelope;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype) throw Failure(status::doctype_refused);
        if (n.type() == pugi::node_element && !envelope) envelope = n;
    }
    // Only a document that may hold a character reference is read twice: one with "&#" in
    // it, or one in UTF-16 or UTF-32, where the bytes do not show it.
    const bool wide = parse_as == pugi::encoding_auto ? may_be_read_wide(document) : parse_as != pugi::encoding_utf8;
    if (wide || document.find("&#") != std::string_view::npos)
        refuse_forbidden_references(document, parse_as, options);
    if (!envelope || !is_soap(envelope, "Envelope")) throw Failure(status::not_soap);
    pugi::xml_node body;
    for (pugi::xml_node n = envelope.first_child(); n; n = n.next_sibling()) {
        if (is_soap(n, "Body")) {
            body = n;
            break;
        }
    }
    if (!body) throw Failure(status::not_soap, "no Body in the envelope");
    const pugi::xml_node response = first_element(body);
    if (response && is_soap(response, "Fault")) {
        const std::string code = text_content(response.child("faultcode"));
        const std::string reason = text_content(response.child("faultstring"));
        throw Failure(status::soap_fault, code + ": " + reason);
    }
    const pugi::xml_node result = response ? first_element(response) : pugi::xml_node();
    if (!result) throw Failure(status::no_object);
    return text_content(result);
}

std::string read_rpc_result(const HttpReply &reply) {
    std::string_view document = reply.body;
    const bool dime = strncasecmp(reply.content_type.c_str(), "application/dime", 16) == 0;
    std::string envelope;
    if (dime) {
        envelope = dime_first_payload(reply.body);
        document = envelope;
    }
    const std::string charset = dime ? std::string() : charset_of(reply.content_type);
    if (reply.status >= 200 && reply.status < 300) return read_envelope_result(document, charset);
    // An error status: a SOAP Fault says more than the status does; anything else is the
    // status itself.
    const std::uint32_t status = status::http_status_base + static_cast<std::uint32_t>(reply.status & 0xFFFF);
    try {
        read_envelope_result(document, charset);
    } catch (const Failure &failure) {
        if (failure.status() == status::soap_fault) throw;
        if (failure.status() != status::no_object) throw Failure(status, "no SOAP reply");
    }
    throw Failure(status, "a SOAP reply without a Fault");
}

}  // namespace korvane
