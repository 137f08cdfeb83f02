// soap_request.cpp - reading and checking a request, and the reply envelopes.
#include "soap_request.hpp"

#include "agent/code_page.hpp"
#include "soap/dime.hpp"
#include "soap/failure.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace korvane::service {
namespace {

// Turns a received envelope into a checked SoapRequest, or into a Refusal naming the first thing
// found wrong, and writes the reply and fault envelopes. read_request() goes from the outside in:
// the bytes, the XML, the Envelope and Body, the operation, then its elements and attachments,
// each step relying on the ones before. Faults in the document itself are refused with HTTP status
// 400, while departures from an operation's row keep the default 200. The helpers above it hold no
// state; what they find travels in the request or in the returned refusal.
constexpr std::string_view kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// The default status of 200 is what a well-formed envelope with the wrong operation content gets;
// callers pass 400 when the document itself is at fault.
Refusal refuse(std::string_view code, std::string message, int http_status = 200) {
    return Refusal{code, std::move(message), http_status};
}

// The result carries no request. method_element stays empty for refusals made before the method
// element has been found.
ReadResult refused(Refusal refusal, std::string method_element = {}) {
    ReadResult result;
    result.refusal = std::move(refusal);
    result.method_element = std::move(method_element);
    return result;
}

// Adds an s for every count but one: "0 files", "1 file", "2 files".
std::string plural(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The media type of a Content-Type value: before any parameter, trimmed, in lower case.
std::string media_type(std::string_view content_type) {
    // Without a semicolon find() gives npos and substr() keeps the whole value. "Text/XML;
    // charset=utf-8" ends up as "text/xml".
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && content_type.front() == ' ') content_type.remove_prefix(1);
    while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
    return lower(content_type);
}

// "SOAP-ENV:Body" gives "Body"; a name without a colon comes back whole. The result is a view into
// the argument.
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The counterpart of local_name(): empty when there is no colon, which namespace_of() takes as the
// default namespace.
std::string_view prefix_of(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The namespace an element's prefix is bound to, looked up through its ancestors.
std::string_view namespace_of(pugi::xml_node node) {
    const std::string_view prefix = prefix_of(node.name());
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    // The search starts at the element itself, so the nearest declaration wins, as XML namespaces
    // require. An unbound prefix gives an empty view. The view points into the document and lasts
    // no longer than it does.
    for (pugi::xml_node n = node; n; n = n.parent())
        if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
    return {};
}

// Passes over text and other non-element nodes. The null node returned when there is none tests
// false, which ends the loops built on this and next_element().
pugi::xml_node first_element(pugi::xml_node parent) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element) return n;
    return {};
}

pugi::xml_node next_element(pugi::xml_node node) {
    for (pugi::xml_node n = node.next_sibling(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element) return n;
    return {};
}

// The character data of an element (its text and CDATA children joined).
std::string text_of(pugi::xml_node element) {
    // A comment or CDATA section splits text into several nodes, so one node may hold just part of
    // the value: "12<!-- x -->34" reads as "1234".
    std::string text;
    for (pugi::xml_node n = element.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
    return text;
}

bool is_decimal_int32(std::string_view text) {
    // Accepts one spelling per number: "0" and "-12" pass, while "", "+5", "007" and "-0" do not.
    if (text.empty() || text.front() == '+') return false;
    if (text.size() > 1 && (text[0] == '0' || (text[0] == '-' && text[1] == '0'))) return false;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: the error catches a value outside 32 bits such as 2147483648, and the
    // end position catches trailing characters as in "12 ".
    return error == std::errc() && end == text.data() + text.size();
}

// A received text quoted in a message, cut short when long.
std::string quote_text(std::string_view text) {
    constexpr std::size_t kMost = 64;
    if (text.size() <= kMost) return "\"" + std::string(text) + "\"";
    // The byte at the cut is the first one left out. If it continues a UTF-8 character, the cut
    // moves back to that character's start: for a three-byte character at bytes 63 to 65, from 64
    // to 63, which drops it whole.
    std::size_t cut = kMost;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    return "\"" + std::string(text.substr(0, cut)) + "\"...";
}
std::string tag(std::string_view name) { return "<" + std::string(name) + ">"; }

// The SOAPAction header without the quotes a client puts around it.
std::string_view unquote(std::string_view value) {
    // The length test keeps a single quote mark from counting as both the opening and the closing
    // one. Two quote marks alone give an empty action.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

// Checks the children of the method element against the operation's row and collects the
// fields. Returns the first deviation, if any.
std::optional<Refusal> check_children(const Operation &op, pugi::xml_node method,
                                      SoapRequest &request) {
    // The element names in the order they must arrive: the session element first if the operation
    // has one, then each parameter that has an element name.
    std::vector<std::string_view> expected;
    if (!op.session_element.empty()) expected.push_back(op.session_element);
    for (const Parameter &p : op.parameters)
        if (!p.element.empty()) expected.push_back(p.element);

    const std::string where = std::string(op.method) + ": ";
    // index moves in step with the children, so expected[index] is the one name allowed at this
    // place. Order, surplus and absence are all checked in this single pass.
    std::size_t index = 0;
    std::string_view previous = op.method_element;
    for (pugi::xml_node child = first_element(method); child; child = next_element(child), ++index) {
        const std::string_view name = child.name();
        // Tested before expected[index] is read below, which would otherwise run past the end.
        if (index >= expected.size())
            return refuse(code::deviation, where + "unexpected element " + tag(name) + " after " +
                                               tag(previous) + "; " + tag(op.method_element) +
                                               " holds " + plural(expected.size(), "element"));
        if (name != expected[index]) {
            // Only the first element can be the session, and the message then says so instead of
            // giving its position.
            const bool session = index == 0 && !op.session_element.empty();
            return refuse(code::deviation,
                          where + (session ? "session element " : "element " + std::to_string(index + 1) + " ") +
                              tag(name) + " deviates: expected " + tag(expected[index]));
        }
        // Refused because text_of() reads direct text only and would silently leave out what a
        // nested element holds.
        if (first_element(child))
            return refuse(code::deviation, where + "element " + tag(name) + " holds an element " +
                                               tag(first_element(child).name()) + "; expected text");
        std::string text = text_of(child);
        const bool is_session = index == 0 && !op.session_element.empty();
        if (is_session) {
            // The session id is kept apart from the fields and is only read here; whether it is
            // live is not checked in this function.
            request.session = std::move(text);
        } else {
            const Parameter *param = nullptr;
            for (const Parameter &p : op.parameters)
                if (p.element == name) param = &p;
            // An empty value fails the number test too, so a numeric element must be present and
            // filled in. Other parameters are taken as they are.
            if (param && param->is_number() && !is_decimal_int32(text))
                return refuse(code::deviation, where + "element " + tag(name) + " holds " +
                                                   quote_text(text) + "; expected a decimal integer");
            request.fields.emplace_back(std::string(name), std::move(text));
        }
        previous = expected[index];
    }
    // The loop ended early, so expected[index] is the first absent element. With three expected
    // and two received, index is 2 and the message names the third as missing after the second.
    if (index < expected.size())
        return refuse(code::deviation, where + "element " + tag(expected[index]) + " is missing" +
                                           (index == 0 ? " at the start of " + tag(op.method_element)
                                                       : " after " + tag(previous)));
    return std::nullopt;
}

// The k-th attachment belongs to the k-th non-empty path element.
std::optional<Refusal> check_attachments(const Operation &op, const SoapRequest &request,
                                         bool dime) {
    std::size_t paths = 0;
    // Reads the fields that check_children() collected. A path that is absent or empty counts for
    // nothing, so two file parameters with one left empty go with exactly one attachment.
    for (const Parameter &p : op.parameters)
        if (p.kind == ParameterKind::file)
            if (const std::string *value = request.field(p.element); value && !value->empty()) ++paths;
    const std::size_t carried = request.attachments.size();
    if (paths == carried) return std::nullopt;
    std::string message = std::string(op.method) + ": the path elements name " +
                          plural(paths, "file") + " but the request carries " +
                          plural(carried, "attachment");
    // A plain body that names files gets a hint about the format that can carry them.
    if (!dime && paths > 0) message += " (files travel in an application/dime request)";
    return refuse(code::attachments, std::move(message));
}

// XML 1.0's Char production: what a document may hold, written or as a character reference.
bool xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

std::string code_point(std::uint32_t c) {
    char text[16];
    // Pads to at least four hex digits, so 1 becomes "U+0001". The longest code point, "U+10FFFF",
    // fits well within the buffer.
    std::snprintf(text, sizeof text, "U+%04X", c);
    return text;
}

// The first character XML 1.0 forbids in a (valid UTF-8) document, written or referenced
// ("&#0;", "&#x1;"), outside comments and CDATA sections; a message naming it, or nothing.
// pugixml would take such a reference and store a value cut at it, or the raw control byte.
std::optional<std::string> forbidden_character(std::string_view text) {
    // One pass over the bytes, in which each branch either returns a message or moves i forward.
    // Comments and CDATA are recognised first, because an ampersand inside them is plain text and
    // begins no reference.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '<' && text.compare(i, 4, "<!--") == 0) {
            const auto end = text.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;  // the parser names it
            i = end + 3;
            continue;
        }
        if (byte == '<' && text.compare(i, 9, "<![CDATA[") == 0) {
            const auto end = text.find("]]>", i + 9);
            if (end == std::string_view::npos) return std::nullopt;
            // References are not expanded in CDATA, so only raw control bytes are looked for here.
            for (std::size_t j = i + 9; j < end; ++j)
                if (const auto b = static_cast<unsigned char>(text[j]); b < 0x20 && !xml_char(b))
                    return "the envelope holds the character " + code_point(b) + ", which XML 1.0 forbids, at byte " +
                           std::to_string(j);
            i = end + 3;
            continue;
        }
        // Tab, line feed and carriage return are the control characters allowed. Bytes of
        // multi-byte UTF-8 characters are 0x80 or higher and pass this test.
        if (byte < 0x20 && !xml_char(byte))
            return "the envelope holds the character " + code_point(byte) + ", which XML 1.0 forbids, at byte " +
                   std::to_string(i);
        // U+FFFE and U+FFFF as UTF-8: EF BF BE, EF BF BF.
        if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
            return "the envelope holds the character " +
                   code_point(0xFFFE + (static_cast<unsigned char>(text[i + 2]) & 1)) +
                   ", which XML 1.0 forbids, at byte " + std::to_string(i);
        if (byte == '&' && (i + 1 >= text.size() || text[i + 1] != '#')) {
            // Only the five predefined entities: a SOAP message has no DTD to declare others.
            static constexpr std::string_view kPredefined[] = {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"};
            const bool known = std::any_of(std::begin(kPredefined), std::end(kPredefined),
                                           [&](std::string_view e) { return text.compare(i, e.size(), e) == 0; });
            if (!known) {
                // Finds where the name would end, to choose the message. "&nbsp;" stops at its
                // semicolon and is reported as an undefined entity; "a & b" stops at the space and
                // is reported as a stray ampersand. The limit of 64 keeps a distant semicolon from
                // putting a long stretch of text in the message.
                const auto end = text.find_first_of(";<& \t\r\n", i + 1);
                const bool reference = end != std::string_view::npos && text[end] == ';' && end - i <= 64;
                return reference ? "the envelope refers to the entity " + std::string(text.substr(i, end + 1 - i)) +
                                       ", which no declaration defines, at byte " + std::to_string(i)
                                 : "the envelope holds an ampersand that begins no reference, at byte " +
                                       std::to_string(i);
            }
            // Only the ampersand is stepped over; the rest of a predefined entity is scanned as
            // ordinary text.
            ++i;
            continue;
        }
        if (byte == '&' && i + 2 < text.size() && text[i + 1] == '#') {
            const bool hex = text[i + 2] == 'x';
            // Digits start after "&#x" or "&#". Only a lower-case x marks hexadecimal, as XML has
            // it.
            std::size_t j = i + (hex ? 3 : 2);
            std::uint64_t value = 0;
            std::size_t digits = 0;
            // Reading at most twelve digits keeps value below 16 to the 12th, or 2 to the 48th, so
            // it cannot overflow its 64 bits.
            for (; j < text.size() && digits < 12; ++j, ++digits) {
                const char c = text[j];
                int d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else break;
                // For "&#x1F;" this gives 1, then 1 * 16 + 15 = 31, a control character that is
                // refused below. "&#65;" gives 65, the letter A, and passes.
                value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
            }
            // The range is tested before the cast to 32 bits, which could otherwise turn a huge
            // number into an allowed one. A number beyond the Unicode range is quoted as written,
            // since it is no code point.
            if (digits > 0 && j < text.size() && text[j] == ';' && (value > 0x10FFFF || !xml_char(static_cast<std::uint32_t>(value))))
                return "the envelope refers to the character " +
                       (value > 0x10FFFF ? std::string(text.substr(i, j + 1 - i)) : code_point(static_cast<std::uint32_t>(value))) +
                       ", which XML 1.0 forbids, at byte " + std::to_string(i);
            i = j;
            continue;
        }
        ++i;
    }
    return std::nullopt;
}

}  // namespace

// A null pointer means the element was not received, while an empty string means it came without
// text. The pointer refers into `fields` and holds only while they are unchanged.
const std::string *SoapRequest::field(std::string_view element) const noexcept {
    for (const auto &[name, value] : fields)
        if (name == element) return &value;
    return nullptr;
}

BodyKind body_kind(std::string_view content_type) {
    const std::string media = media_type(content_type);
    if (media == "application/dime") return BodyKind::dime;
    // A request with no Content-Type has an empty media type and is read as a plain envelope.
    if (media == "text/xml" || media == "application/soap+xml" || media.empty()) return BodyKind::plain;
    return BodyKind::unsupported;
}

ReadResult read_request(std::string_view soap_action, std::string envelope,
                        std::vector<ReceivedAttachment> attachments, bool dime) {
    SoapRequest request;
    request.attachments = std::move(attachments);
    // Comes first because forbidden_character() steps through the bytes on the understanding that
    // they are valid UTF-8.
    if (!is_valid_utf8(envelope))
        return refused(refuse(code::not_soap, "the envelope is not valid UTF-8", 400));
    // Runs before the parser, since after parsing a forbidden reference could no longer be told
    // from the value it left behind.
    if (std::optional<std::string> forbidden = forbidden_character(envelope))
        return refused(refuse(code::not_soap, std::move(*forbidden), 400));
    pugi::xml_document document;
    // Beyond the defaults, a text of nothing but white space is kept when it is its element's only
    // content, so a field of spaces does not read as empty. DOCTYPE nodes are kept so that the
    // loop below can see and refuse them.
    constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_doctype;
    // load_buffer() parses a copy, so the envelope is still intact for the second parse. This
    // first, strict parse supplies the error description and position.
    const pugi::xml_parse_result parsed = document.load_buffer(envelope.data(), envelope.size(), kParse, pugi::encoding_utf8);
    if (!parsed)
        return refused(refuse(code::not_soap,
                              std::string("the body is not well-formed XML: ") + parsed.description() +
                                  " at byte " + std::to_string(parsed.offset),
                              400));
    // pugixml drops text outside the document element; read as a fragment, it keeps it, to be
    // refused below.
    if (document.load_buffer(envelope.data(), envelope.size(), kParse | pugi::parse_fragment, pugi::encoding_utf8).status !=
        pugi::status_ok)
        return refused(refuse(code::not_soap, "the body is not well-formed XML", 400));
    // SOAP 1.1 forbids a document type declaration; one document element and nothing after it.
    bool after_root = false;
    // Looks at the top-level nodes of the fragment, where a second element or loose text would
    // appear. White space between them is not kept under these flags, so a newline after the
    // Envelope is accepted.
    for (pugi::xml_node n = document.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype)
            return refused(refuse(code::not_soap, "the envelope holds a DOCTYPE, which a SOAP message may not", 400));
        const bool text = n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
        // Anything after the root is caught here, so text that reaches the next test must stand
        // before it.
        if (after_root && (n.type() == pugi::node_element || text))
            return refused(refuse(code::not_soap, "the envelope has content after the Envelope element", 400));
        if (text) return refused(refuse(code::not_soap, "the envelope has text before the Envelope element", 400));
        if (n.type() == pugi::node_element) after_root = true;
    }
    const pugi::xml_node root = document.document_element();
    // The namespace decides, not the prefix, so a client may bind any prefix to the SOAP 1.1
    // namespace. An Envelope in another namespace, such as that of SOAP 1.2, is refused.
    if (local_name(root.name()) != "Envelope" || namespace_of(root) != kEnvelopeNamespace)
        return refused(refuse(code::not_soap,
                              "the document element " + tag(root.name()) + " is no SOAP 1.1 Envelope",
                              400));
    pugi::xml_node soap_body;
    // Only a Body in the envelope namespace is taken; other children, a Header among them, are
    // passed over unread.
    for (pugi::xml_node n = first_element(root); n; n = next_element(n))
        if (local_name(n.name()) == "Body" && namespace_of(n) == kEnvelopeNamespace) soap_body = n;
    if (!soap_body) return refused(refuse(code::not_soap, "the Envelope holds no Body", 400));
    const pugi::xml_node method = first_element(soap_body);
    if (!method) return refused(refuse(code::not_soap, "the Body holds no element", 400));

    // The operation: named by the SOAPAction, else (to name the deviation) by the element.
    const std::string element_name(local_name(method.name()));
    // From here on the method element is known, so every refusal goes through this helper and
    // carries its name to the caller.
    auto with_element = [&](Refusal refusal) { return refused(std::move(refusal), element_name); };
    const std::string_view action = unquote(soap_action);
    const Operation *op = find_operation_by_action(action);
    if (!op) {
        // The element serves only to word the refusal. A known element under a wrong or empty
        // SOAPAction is still refused, with the expected action in the message.
        const Operation *by_element = find_operation_by_element(method.name());
        if (!by_element)
            return with_element(refuse(code::unknown_operation,
                                  "no operation has the SOAPAction " + quote_text(action) +
                                      " or the method element " + tag(method.name())));
        return with_element(refuse(code::deviation,
                              std::string(by_element->method) + ": SOAPAction " + quote_text(action) +
                                  " deviates: expected " + quote_text(by_element->soap_action)));
    }
    // The action has chosen the operation, and the element must agree with it. The name is
    // compared as written, prefix included.
    if (method.name() != op->method_element)
        return with_element(refuse(code::deviation, std::string(op->method) + ": method element " +
                                                   tag(method.name()) + " deviates: expected " +
                                                   tag(op->method_element)));
    if (const pugi::xml_node second = next_element(method))
        return with_element(refuse(code::deviation, std::string(op->method) + ": the Body holds " +
                                                   tag(second.name()) + " after " +
                                                   tag(op->method_element)));
    request.operation = op;
    // Must run before check_attachments(), which counts the path fields this call collects.
    if (std::optional<Refusal> deviation = check_children(*op, method, request))
        return with_element(std::move(*deviation));
    if (std::optional<Refusal> mismatch = check_attachments(*op, request, dime))
        return with_element(std::move(*mismatch));
    ReadResult result;
    result.request = std::move(request);
    result.method_element = element_name;
    return result;
}

std::string reply_envelope(std::string_view method_element, std::string_view text) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node envelope = document.append_child("SOAP-ENV:Envelope");
    // data() is null-terminated here because the view covers a whole string literal.
    envelope.append_attribute("xmlns:SOAP-ENV") = kEnvelopeNamespace.data();
    envelope.append_attribute("xmlns:ns") = "urn:korvane";
    pugi::xml_node response = envelope.append_child("SOAP-ENV:Body")
                                  .append_child(("ns:" + std::string(method_element) + "Response").c_str());
    // The copy supplies the terminating null that a view need not have. pugixml escapes markup
    // characters on saving, so the text may hold "<" or "&".
    response.append_child("return").text().set(std::string(text).c_str());
    std::ostringstream out;
    // The raw format adds no indentation or line breaks to the envelope.
    document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// A refusal for the service's own sake (busy, not stored, failed) says so: the client may try
// again; the device's own faults stay the client's, 501 and 505 among them (a framing or an
// HTTP version the client chose and the service does not take).
std::string fault_envelope(const Refusal &refusal) {
    const int status = refusal.http_status;
    // 500 and 503 give Server; 400, 415 and the 200 of a deviation give Client.
    const bool services = status >= 500 && status != 501 && status != 505;
    return fault_envelope(services ? "SOAP-ENV:Server" : "SOAP-ENV:Client", refusal.text());
}

std::string fault_envelope(std::string_view faultcode, std::string_view faultstring) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node envelope = document.append_child("SOAP-ENV:Envelope");
    // Also needed by the fault code: its text, such as "SOAP-ENV:Client", is a qualified name
    // whose prefix must be declared in scope.
    envelope.append_attribute("xmlns:SOAP-ENV") = kEnvelopeNamespace.data();
    pugi::xml_node fault = envelope.append_child("SOAP-ENV:Body").append_child("SOAP-ENV:Fault");
    // faultcode and faultstring have no prefix, as SOAP 1.1 defines them, and no default namespace
    // is declared that would apply to them.
    fault.append_child("faultcode").text().set(std::string(faultcode).c_str());
    fault.append_child("faultstring").text().set(std::string(faultstring).c_str());
    std::ostringstream out;
    document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

}  // namespace korvane::service
