// xml_writer.cpp - the request envelope, written straight into one string.
#include "soap/xml_writer.hpp"

#include "soap/failure.hpp"

#include <korvane/status.hpp>

namespace korvane {
namespace {

// Builds a request document in one growing string: the constructor writes the prolog and opens the
// method element, each element() call appends one escaped child, and finish() closes the tags and
// moves the string out. Children stand in call order, and finish() ends the writer's use because
// its string has been moved away. Only values pass through append_escaped(); element names are
// written as given.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>"
    "<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding\""
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<SOAP-ENV:Body>";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

}  // namespace

void append_escaped(std::string &out, std::string_view value) {
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    auto flush = [&](std::size_t upto) { out.append(value, plain, upto - plain); };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        const char *replacement = nullptr;
        switch (c) {
            case '&': replacement = "&amp;"; break;
            case '<': replacement = "&lt;"; break;
            case '>': replacement = "&gt;"; break;
            case '\r': replacement = "&#13;"; break;
            case '\t':
            case '\n': break;
            // U+FFFE is EF BF BE in UTF-8 and U+FFFF is EF BF BF; masking off the lowest bit
            // matches both last bytes.
            case 0xEF:  // U+FFFE and U+FFFF are not XML characters
                if (i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0xBF &&
                    (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xBE)
                    throw Failure(status::invalid_data);
                break;
            default:
                if (c < 0x20) throw Failure(status::invalid_data);
        }
        if (replacement) {
            // Copies the run before this byte, then moves plain past it, so the byte itself is
            // replaced rather than copied.
            flush(i);
            out += replacement;
            plain = i + 1;
        }
    }
    flush(value.size());
}

// method_element_ is a view that finish() reads again, so the caller's text must outlive the
// writer.
RequestWriter::RequestWriter(std::string_view method_element) : method_element_(method_element) {
    xml_.reserve(1024);
    xml_ += kEnvelopeStart;
    xml_ += '<';
    xml_ += method_element;
    xml_ += '>';
}

void RequestWriter::element(std::string_view name, std::string_view value) {
    xml_ += '<';
    xml_ += name;
    xml_ += '>';
    append_escaped(xml_, value);
    xml_ += "</";
    xml_ += name;
    xml_ += '>';
}

std::string RequestWriter::finish() {
    xml_ += "</";
    xml_ += method_element_;
    xml_ += '>';
    xml_ += kEnvelopeEnd;
    return std::move(xml_);
}

}  // namespace korvane
