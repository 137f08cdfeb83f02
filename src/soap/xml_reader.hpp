// xml_reader.hpp - reads one XML document in UTF-8 in a single pass and reports what it meets,
// holding nothing but where each open element's name starts: reading costs a few bytes per
// level of nesting, whatever the document's size or shape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::xml {

// What the reader meets, in document order. Names and raw attribute values are views into
// the document; text is character data already decoded (the five predefined entities,
// character references, line ends made "\n"), in pieces of any size.
class Events {
public:
    virtual ~Events() = default;
    // A start tag at `depth` (0 for a top-level element), `at` its offset in the document.
    virtual void element(std::size_t depth, std::string_view name, std::size_t at) = 0;
    // One attribute of the start tag just announced, its value as written between the quotes.
    virtual void attribute(std::string_view name, std::string_view raw_value) = 0;
    // The start tag is complete. An empty-element tag is followed by end() at once.
    virtual void attributes_done() = 0;
    // The element at `depth` ends.
    virtual void end(std::size_t depth) = 0;
    // Character data and CDATA inside an element (text outside the top-level elements is
    // skipped, as are comments and processing instructions).
    virtual void text(std::string_view piece) = 0;
};

// Reads `document` (UTF-8, no byte-order mark) to its end. Throws Failure: malformed_xml with
// what is wrong and its offset for the first fault of form (also a DOCTYPE inside an element,
// no element at all; a zero byte ends the document); once the whole is read, doctype_refused for a DOCTYPE, then
// malformed_xml for a character reference to a character XML 1.0 forbids. What reached
// `events` before such an end is to be thrown away. A reference that is not complete
// ("&#;", "&#12" without ";", "&#X41;") and an undeclared entity stay text as written.
void read_document(std::string_view document, Events &events);

// An attribute's value as written, decoded as character data is, with each tab, line feed and
// carriage return (a CR LF pair once) made a space.
std::string attribute_value(std::string_view raw_value);

}  // namespace korvane::xml
