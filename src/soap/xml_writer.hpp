// xml_writer.hpp - writes the SOAP 1.1 RPC request envelope.
//
// The form is fixed: an XML declaration, an Envelope with the SOAP encoding style and the
// xsi and xsd declarations, no Header, a Body holding the method element alone; the method
// element and its children have no namespace, prefix or attribute. Values are UTF-8 and are
// escaped here; a value holding a character XML 1.0 cannot carry (a control character other
// than tab, line feed and carriage return, U+FFFE, U+FFFF) is refused with
// status::invalid_data rather than written as a malformed document.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

class RequestWriter {
public:
    explicit RequestWriter(std::string_view method_element);
    // One child of the method element holding a text (UTF-8, escaped here).
    void element(std::string_view name, std::string_view utf8_value);
    // Closes the method element, the body and the envelope and hands over the document.
    std::string finish();

private:
    std::string xml_;
    std::string_view method_element_;
};

// Appends a UTF-8 text escaped for element content: &, <, > and a carriage return (as
// "&#13;", so that a parser does not fold it into a line feed). Throws
// Failure(status::invalid_data) for a character XML 1.0 cannot carry.
void append_escaped(std::string &out, std::string_view utf8_value);

}  // namespace korvane
