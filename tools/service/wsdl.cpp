// wsdl.cpp - the WSDL 1.1 document, written from the operation table.
#include "wsdl.hpp"

#include <korvane/operations.hpp>

#include <pugixml.hpp>

#include <sstream>

namespace korvane::service {
namespace {

// Builds the WSDL document as a pugixml tree and returns it as text. service_wsdl walks the
// operation table three times, for the messages, the port type and the binding, and then adds one
// service with one port at the given endpoint. The sections refer to each other by name through
// the tns prefix, so the names built in one walk must match those built in the others. The helpers
// above it add nodes, body descriptions and the notes for readers.
constexpr const char *kWsdl = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char *kWsdlSoap = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char *kSchema = "http://www.w3.org/2001/XMLSchema";
constexpr const char *kSoapHttp = "http://schemas.xmlsoap.org/soap/http";
// The table holds string_views, which need not end in a NUL, while the pugixml calls here take C
// strings.
std::string str(std::string_view text) { return std::string(text); }

void documentation(pugi::xml_node parent, const std::string &text) {
    parent.append_child("wsdl:documentation").text().set(text.c_str());
}

// pugixml copies the names and values into the document, so temporaries may be passed. Attributes
// are written in the order listed.
pugi::xml_node add(pugi::xml_node parent, const char *name,
                   std::initializer_list<std::pair<const char *, std::string>> attributes) {
    pugi::xml_node node = parent.append_child(name);
    for (const auto &[key, value] : attributes) node.append_attribute(key) = value.c_str();
    return node;
}

// The parts are described as literal: each is one element in no namespace holding its value,
// with no xsi:type and no multiRef, which is what the agent writes. Described as SOAP-encoded,
// code generators write (and expect) what SOAP encoding allows besides: Axis 1.4 sends its
// integers as multiRefs, which the agent's services do not take. The requests are the same
// bytes either way; the encodingStyle attribute of the agent's envelope is left to readers.
void literal_body(pugi::xml_node message, bool reply) {
    pugi::xml_node body = add(message, "soap:body", {{"use", "literal"}});
    // Only the reply's wrapper gets a namespace; leaving the attribute off the request keeps its
    // wrapper in none.
    if (reply) body.append_attribute("namespace") = str(kWsdlNamespace).c_str();
}

// Parts appear in table order, with parameters that have no element left out, since they never
// reach the wire. The result becomes the operation's documentation in the port type.
std::string operation_note(const Operation &op) {
    std::string note = str(op.method) + " (DISPID " + std::to_string(op.dispid) + "): parts in wire order;";
    for (const Parameter &p : op.parameters)
        if (!p.element.empty()) note.append(1, ' ').append(p.element).append(" carries ").append(p.name).append(1, ',');
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + text.
    if (!op.session_element.empty()) note.append(1, ' ').append(op.session_element).append(" carries the session id,");
    // Each entry ends in a comma, so the last one turns into the full stop. With no entries it is
    // the semicolon of the opening text that is replaced.
    note.back() = '.';
    if (op.has_attachments()) {
        note += " Sent as application/dime: the envelope in the first record, then one record per non-empty path "
                "part (";
        bool first = true;
        // File parameters are listed in table order, the order the sentence promises for the
        // attachment records.
        for (const Parameter &p : op.parameters)
            if (p.kind == ParameterKind::file) {
                note += (first ? "" : ", ") + str(p.element);
                first = false;
            }
        note += "), in that order, carrying the file's contents.";
    }
    return note;
}

}  // namespace

std::string service_wsdl(std::string_view endpoint) {
    pugi::xml_document document;
    // With a declaration of its own in the tree, pugixml does not add its default one, which would
    // not name the encoding.
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";

    // Message, type and binding references are qualified names, so they need this prefix; the name
    // attributes that define them stay bare.
    const std::string tns = "tns:";
    // pugixml treats prefixes as plain text, so the xmlns attributes here are what give every
    // wsdl:, soap:, xsd: and tns: name below its meaning.
    pugi::xml_node definitions = add(document, "wsdl:definitions",
                                     {{"name", "Korvane"},
                                      {"targetNamespace", str(kWsdlNamespace)},
                                      {"xmlns:wsdl", kWsdl},
                                      {"xmlns:soap", kWsdlSoap},
                                      {"xmlns:xsd", kSchema},
                                      {"xmlns:tns", str(kWsdlNamespace)}});
    // This text is fixed: the count of operations in it does not follow the table and must be
    // changed by hand.
    documentation(definitions,
                  "The eighteen operations of the korvane roadside data agent, as it sends them: SOAP 1.1, rpc "
                  "style, literal parts. Each request's Body holds the operation's element, in no namespace, and "
                  "its parts as child elements in the order given, without xsi:type. The envelope carries the "
                  "encodingStyle attribute \"http://schemas.xmlsoap.org/soap/encoding\", without the final "
                  "slash. The reply's \"return\" part is the result text the agent hands to the device.");

    // Two messages per operation: a method element Foo gives FooRequest and FooResponse, the names
    // the port type builds again below.
    for (const Operation &op : operations()) {
        pugi::xml_node request = add(definitions, "wsdl:message", {{"name", str(op.method_element) + "Request"}});
        // The session part goes in before the parameters because the order of parts is the order
        // on the wire; operations without a session element skip it.
        if (!op.session_element.empty())
            add(request, "wsdl:part", {{"name", str(op.session_element)}, {"type", "xsd:string"}});
        for (const Parameter &p : op.parameters)
            if (!p.element.empty())
                add(request, "wsdl:part",
                    {{"name", str(p.element)},
                     {"type", p.kind == ParameterKind::number ? "xsd:int" : "xsd:string"}});
        pugi::xml_node reply = add(definitions, "wsdl:message", {{"name", str(op.method_element) + "Response"}});
        add(reply, "wsdl:part", {{"name", "return"}, {"type", "xsd:string"}});
    }

    pugi::xml_node port_type = add(definitions, "wsdl:portType", {{"name", "KorvanePortType"}});
    for (const Operation &op : operations()) {
        pugi::xml_node operation = add(port_type, "wsdl:operation", {{"name", str(op.method_element)}});
        // The WSDL schema wants the documentation before the input and output.
        documentation(operation, operation_note(op));
        add(operation, "wsdl:input", {{"message", tns + str(op.method_element) + "Request"}});
        add(operation, "wsdl:output", {{"message", tns + str(op.method_element) + "Response"}});
    }

    pugi::xml_node binding =
        add(definitions, "wsdl:binding", {{"name", "KorvaneBinding"}, {"type", tns + "KorvanePortType"}});
    add(binding, "soap:binding", {{"style", "rpc"}, {"transport", kSoapHttp}});
    // Operation names here must equal those in the port type, since that is how a binding is
    // matched to its abstract operations.
    for (const Operation &op : operations()) {
        pugi::xml_node operation = add(binding, "wsdl:operation", {{"name", str(op.method_element)}});
        add(operation, "soap:operation", {{"soapAction", str(op.soap_action)}, {"style", "rpc"}});
        literal_body(operation.append_child("wsdl:input"), false);
        literal_body(operation.append_child("wsdl:output"), true);
    }

    pugi::xml_node service = add(definitions, "wsdl:service", {{"name", "Korvane"}});
    pugi::xml_node port = add(service, "wsdl:port", {{"name", "KorvanePort"}, {"binding", tns + "KorvaneBinding"}});
    // The endpoint is written as given; pugixml escapes characters such as & when saving.
    add(port, "soap:address", {{"location", str(endpoint)}});

    std::ostringstream out;
    document.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
}

}  // namespace korvane::service
