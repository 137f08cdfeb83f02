// xml_reader.cpp - the single-pass XML reader: markup, character data and references, with
// a stack of 32-bit offsets as its only memory that grows with the document.
#include "soap/xml_reader.hpp"

#include "soap/failure.hpp"

#include <korvane/status.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace korvane::xml {
namespace {

// Walks a document once, from one "<" to the next, and turns markup and text into calls on an
// Events object. Reader::run() drives the loop: text before a "<" inside an element goes through
// decode(), and markup() picks a handler that moves pos_ past what it read. start_tag() pushes the
// offset of a name on open_, and end_tag() compares with the top and pops it, so the size of open_
// is the current depth. Faults of form throw at once, while a DOCTYPE or a forbidden character
// reference is only noted and thrown after the loop, so a fault of form anywhere wins over them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Any byte from 0x80 up passes, so a UTF-8 name is accepted without being decoded. The cast
// matters: where char is signed, such bytes would compare as negative.
bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Leaves out the surrogates (0xD800 to 0xDFFF), 0xFFFE and 0xFFFF. The clamp value 0x110000 of
// character_reference() also fails here, so an oversized number is reported like any other
// forbidden one.
bool allowed_in_xml(std::uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// A character reference at the start of `text` ("&#" then decimal digits, or a lower-case
// "x" and hex digits, then ";"): its length and number (0x110000 for any number beyond
// Unicode), or length 0 when the text is no complete reference.
struct Reference {
    std::size_t length = 0;
    std::uint32_t code = 0;
};

// The caller has already matched "&#", so the scan starts at index 2. "&#x41;" gives length 6 and
// code 65; "&#65;" gives length 5 and the same code.
Reference character_reference(std::string_view text) {
    std::size_t i = 2;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    const std::size_t first = i;
    std::uint32_t code = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else break;
        // Clamping at each digit keeps a long number from wrapping round to a permitted one: the
        // largest value before the clamp is 0x110000 * 16 + 15, which fits in 32 bits. Once
        // clamped, a number stays clamped, even if zeros follow.
        code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (i == first || i == text.size() || text[i] != ';') return {};
    return {i + 1, code};
}

// A number beyond Unicode arrives here already clamped, so its real value is lost and the message
// gives none. Others are padded to four digits: 1 becomes "U+0001".
std::string forbidden_reference(std::uint32_t code) {
    if (code > 0x10FFFF) return "a character reference beyond U+10FFFF";
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
    return std::string("a character reference to ") + name + ", which XML 1.0 forbids";
}

// The view points into the caller's buffer and lives no longer than it. U+4EAC takes the
// three-byte form: 0xE0 | 4, 0x80 | 0x3A, 0x80 | 0x2C, which is E4 BA AC.
std::string_view utf8_of(std::uint32_t code, char (&buffer)[4]) {
    if (code < 0x80) {
        buffer[0] = static_cast<char>(code);
        return {buffer, 1};
    }
    if (code < 0x800) {
        buffer[0] = static_cast<char>(0xC0 | (code >> 6));
        buffer[1] = static_cast<char>(0x80 | (code & 0x3F));
        return {buffer, 2};
    }
    if (code < 0x10000) {
        buffer[0] = static_cast<char>(0xE0 | (code >> 12));
        buffer[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | (code & 0x3F));
        return {buffer, 3};
    }
    buffer[0] = static_cast<char>(0xF0 | (code >> 18));
    buffer[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    buffer[3] = static_cast<char>(0x80 | (code & 0x3F));
    return {buffer, 4};
}

// Decodes `raw` into pieces handed to `sink`: references, and line ends as "\n" (in an
// attribute, white space as " "). A forbidden reference goes to `forbidden` and stays as
// written.
template <class Sink, class Forbidden>
void decode(std::string_view raw, bool attribute, Sink &&sink, Forbidden &&forbidden) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    // In character data a tab or line feed already stands for itself, so only "&" and a carriage
    // return need to stop the scan; in an attribute they must stop it to become spaces.
    const std::string_view specials = attribute ? std::string_view("&\r\n\t") : std::string_view("&\r");
    // Everything before run has been handed to the sink. Ordinary text is passed on as one slice
    // when the next special character, or the end, is reached.
    std::size_t run = 0;
    std::size_t i = raw.find_first_of(specials);
    while (i != std::string_view::npos) {
        if (i > run) sink(raw.substr(run, i - run));
        std::size_t next = i + 1;
        const char c = raw[i];
        if (c == '\r' || c == '\n' || c == '\t') {
            if (c == '\r' && next < raw.size() && raw[next] == '\n') ++next;
            sink(attribute ? std::string_view(" ") : std::string_view("\n"));
        } else if (raw.substr(i, 2) == "&#") {
            const Reference reference = character_reference(raw.substr(i));
            if (reference.length == 0) {
                // Only the "&" is passed on, and next stays at i + 1, so the characters after it
                // are scanned again as ordinary text.
                sink(raw.substr(i, 1));
            } else if (!allowed_in_xml(reference.code)) {
                forbidden(reference.code);
                sink(raw.substr(i, reference.length));
                next = i + reference.length;
            } else {
                char buffer[4];
                sink(utf8_of(reference.code, buffer));
                next = i + reference.length;
            }
        } else {
            // An "&" that begins none of the five entities stays an "&". Scanning resumes after a
            // replaced entity, so text is decoded once: "&amp;lt;" becomes "&lt;" and not "<".
            std::string_view as_written = raw.substr(i, 1);
            for (const auto &[entity, character] : kEntities) {
                if (raw.substr(i, entity.size()) == entity) {
                    as_written = std::string_view(&character, 1);
                    next = i + entity.size();
                    break;
                }
            }
            sink(as_written);
        }
        run = next;
        i = raw.find_first_of(specials, next);
    }
    if (run < raw.size()) sink(raw.substr(run));
}

// Good for one document: pos_, open_ and the noted flags are not reset after run(). It keeps a
// view and a reference, so the document and the Events object must outlive it.
class Reader {
public:
    Reader(std::string_view document, Events &events) : doc_(document), events_(events) {}

    void run() {
        // open_ stores offsets in 32 bits, so a larger document is refused first. The size tested
        // is the full one, before the cut at a zero byte.
        if (doc_.size() > UINT32_MAX) throw Failure(status::reply_too_large);
        // A zero byte ends the document: a service that counts a C string's terminator into
        // its Content-Length still has its reply read, and nothing after the zero is.
        if (const void *zero = std::memchr(doc_.data(), '\0', doc_.size()))
            doc_ = doc_.substr(0, static_cast<std::size_t>(static_cast<const char *>(zero) - doc_.data()));
        while (pos_ < doc_.size()) {
            const std::size_t lt = doc_.find('<', pos_);
            if (open_.empty()) {  // between top-level nodes, text is skipped
                if (lt == std::string_view::npos) break;
            } else {
                if (lt == std::string_view::npos) fail("an element is not closed", doc_.size());
                if (lt > pos_) character_data(doc_.substr(pos_, lt - pos_));
            }
            pos_ = lt;
            // Each handler either throws or moves pos_ beyond the "<", which is what makes the
            // loop end.
            markup();
        }
        // Reached with an element open when the last markup ends exactly at the end of the
        // document, as in "<a>".
        if (!open_.empty()) fail("an element is not closed", doc_.size());
        if (!seen_element_) fail("No document element", doc_.size());
        if (doctype_) throw Failure(status::doctype_refused);
        if (forbidden_) throw Failure(status::malformed_xml, forbidden_reference(*forbidden_));
    }

private:
    [[noreturn]] void fail(const char *what, std::size_t at) {
        throw Failure(status::malformed_xml, std::string(what) + " at offset " + std::to_string(at));
    }

    void note_forbidden(std::uint32_t code) {
        if (!forbidden_) forbidden_ = code;
    }

    // One run of text may take several text() calls: "a&lt;b" arrives as "a", "<" and "b". A piece
    // may lie in decode()'s own four-byte buffer, so a handler must copy what it wants to keep.
    void character_data(std::string_view raw) {
        decode(raw, false, [this](std::string_view piece) { events_.text(piece); },
               [this](std::uint32_t code) { note_forbidden(code); });
    }

    // Returns `at` itself when no name is there. start_tag() is entered only after a name start
    // was seen, and an empty name in an end tag cannot equal an open one.
    std::size_t name_end(std::size_t at) const {
        while (at < doc_.size() && is_name_char(doc_[at])) ++at;
        return at;
    }

    std::size_t skip_space(std::size_t at) const {
        while (at < doc_.size() && is_space(doc_[at])) ++at;
        return at;
    }

    // The end of `terminator` searched from `from`, or a fault named `what` at pos_.
    std::size_t past(std::string_view terminator, std::size_t from, const char *what) {
        const std::size_t at = doc_.find(terminator, from);
        if (at == std::string_view::npos) fail(what, pos_);
        return at + terminator.size();
    }

    // pos_ is at a "<".
    void markup() {
        const std::string_view rest = doc_.substr(pos_);
        if (rest.starts_with("</")) return end_tag();
        if (rest.starts_with("<?")) {
            if (rest.size() < 3 || !is_name_start(rest[2])) fail("Error parsing processing instruction", pos_);
            pos_ = past("?>", pos_ + 2, "Error parsing processing instruction");
            return;
        }
        if (rest.starts_with("<!--")) {
            // The search starts behind the opening four characters, so the dashes of "<!-->" do
            // not count as its end too.
            pos_ = past("-->", pos_ + 4, "Error parsing comment");
            return;
        }
        if (rest.starts_with("<![CDATA[")) {
            const std::size_t start = pos_ + 9;
            const std::size_t end = past("]]>", start, "Error parsing CDATA section");
            // `end` lies behind the "]]>", hence the 3 taken off. Outside an element the section
            // is passed over with no event.
            if (!open_.empty()) cdata(doc_.substr(start, end - 3 - start));
            pos_ = end;
            return;
        }
        if (rest.starts_with("<!DOCTYPE")) {
            if (!open_.empty()) fail("a DOCTYPE inside an element", pos_);
            skip_doctype();
            doctype_ = true;
            return;
        }
        if (rest.size() > 1 && is_name_start(rest[1])) return start_tag();
        fail("Unrecognized tag", pos_);
    }

    // References are not decoded in CDATA, only line ends: "a\r\nb\rc" arrives as "a", "\n", "b",
    // "\n", "c". An empty section makes no call.
    void cdata(std::string_view content) {
        std::size_t run = 0;
        for (std::size_t i = content.find('\r'); i != std::string_view::npos; i = content.find('\r', run)) {
            if (i > run) events_.text(content.substr(run, i - run));
            events_.text("\n");
            run = i + 1 < content.size() && content[i + 1] == '\n' ? i + 2 : i + 1;
        }
        if (run < content.size()) events_.text(content.substr(run));
    }

    // A DOCTYPE with its internal subset: quoted texts, brackets and comments are passed.
    void skip_doctype() {
        const std::size_t start = pos_;
        std::size_t at = pos_ + 9;
        // Counts open "[" so that the ">" of a declaration within the internal subset does not end
        // the DOCTYPE.
        int brackets = 0;
        while (at < doc_.size()) {
            const char c = doc_[at];
            if (c == '"' || c == '\'') {
                const std::size_t close = doc_.find(c, at + 1);
                if (close == std::string_view::npos) break;
                at = close + 1;
            } else if (doc_.substr(at, 4) == "<!--") {
                const std::size_t close = doc_.find("-->", at + 4);
                if (close == std::string_view::npos) break;
                at = close + 3;
            } else if (c == '[') {
                ++brackets;
                ++at;
            } else if (c == ']') {
                if (--brackets < 0) break;
                ++at;
            } else if (c == '>' && brackets <= 0) {
                pos_ = at + 1;
                return;
            } else {
                ++at;
            }
        }
        fail("Error parsing document type declaration", start);
    }

    void start_tag() {
        const std::size_t at = pos_;
        const std::size_t name_at = pos_ + 1;
        const std::size_t name_stop = name_end(name_at);
        seen_element_ = true;
        const std::size_t depth = open_.size();
        // The element is announced before the rest of its tag has been checked, so a fault in an
        // attribute comes after this event.
        events_.element(depth, doc_.substr(name_at, name_stop - name_at), at);
        std::size_t i = name_stop;
        for (;;) {
            const std::size_t spaced = skip_space(i);
            if (spaced >= doc_.size()) fail("Error parsing start element tag", at);
            const char c = doc_[spaced];
            if (c == '>') {
                events_.attributes_done();
                // Pushed only once the tag is complete. The depth reported above is the size of
                // open_ before this push.
                open_.push_back(static_cast<std::uint32_t>(name_at));
                pos_ = spaced + 1;
                return;
            }
            if (c == '/') {
                if (spaced + 1 >= doc_.size() || doc_[spaced + 1] != '>') fail("Error parsing start element tag", at);
                events_.attributes_done();
                // An empty-element tag never enters open_, so the depth of its start is passed
                // again.
                events_.end(depth);
                pos_ = spaced + 2;
                return;
            }
            // Requires white space before each attribute: in a="1"b="2" the second name begins
            // right at i and is a fault.
            if (spaced == i || !is_name_start(c)) fail("Error parsing attribute", spaced);
            const std::size_t attribute_stop = name_end(spaced);
            std::size_t j = skip_space(attribute_stop);
            if (j >= doc_.size() || doc_[j] != '=') fail("Error parsing attribute", spaced);
            j = skip_space(j + 1);
            if (j >= doc_.size() || (doc_[j] != '"' && doc_[j] != '\'')) fail("Error parsing attribute", spaced);
            const std::size_t close = doc_.find(doc_[j], j + 1);
            if (close == std::string_view::npos) fail("Error parsing attribute", spaced);
            const std::string_view value = doc_.substr(j + 1, close - j - 1);
            // The decoded text is dropped; this pass only notes forbidden references, since the
            // handler gets the value as written.
            decode(value, true, [](std::string_view) {}, [this](std::uint32_t code) { note_forbidden(code); });
            events_.attribute(doc_.substr(spaced, attribute_stop - spaced), value);
            i = close + 1;
        }
    }

    void end_tag() {
        const std::size_t at = pos_;
        if (open_.empty()) fail("an end tag without its start", at);
        const std::size_t name_at = pos_ + 2;
        const std::size_t name_stop = name_end(name_at);
        // The open name is read again from the document at its stored offset. For "<a><b></a>" the
        // top is "b", so the end tag at offset 6 is a mismatch.
        const std::size_t open_at = open_.back();
        const std::string_view open_name = doc_.substr(open_at, name_end(open_at) - open_at);
        if (doc_.substr(name_at, name_stop - name_at) != open_name) fail("Start-end tags mismatch", at);
        const std::size_t close = skip_space(name_stop);
        if (close >= doc_.size() || doc_[close] != '>') fail("Error parsing end element tag", at);
        // Popped first, so that the new size is the depth element() reported for this element.
        open_.pop_back();
        events_.end(open_.size());
        pos_ = close + 1;
    }

    std::string_view doc_;
    Events &events_;
    std::size_t pos_ = 0;
    std::vector<std::uint32_t> open_;  // where each open element's name starts
    bool seen_element_ = false;
    bool doctype_ = false;
    std::optional<std::uint32_t> forbidden_;
};

}  // namespace

void read_document(std::string_view document, Events &events) { Reader(document, events).run(); }

// Forbidden references are ignored here and stay as written; for a value within a document,
// read_document() has its own check and refuses them at the end.
std::string attribute_value(std::string_view raw_value) {
    std::string value;
    decode(raw_value, true, [&value](std::string_view piece) { value += piece; }, [](std::uint32_t) {});
    return value;
}

}  // namespace korvane::xml
