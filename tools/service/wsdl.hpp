// wsdl.hpp - the service contract of the eighteen operations as a WSDL 1.1 document, made
// from the operation table, for integrators who write the central service (or a client of
// it) with a SOAP stack that imports WSDL.
//
// The document describes the requests exactly as the agent sends them: rpc style, SOAP
// encoding, the SOAPAction of each operation, the method element as the operation's name (so
// that a stack puts it on the wire as the wrapper element, in no namespace), and one part per
// child element in wire order, the session element first. Integers are xsd:int, every other
// part xsd:string. The reply is the method element's name with "Response" in the namespace
// "urn:korvane", holding one part, "return", the result text.
#pragma once

#include <string>
#include <string_view>

namespace korvane::service {

// The target namespace of the document and of the reply elements.
inline constexpr std::string_view kWsdlNamespace = "urn:korvane";

// The whole document, UTF-8, with `endpoint` as the address of its one port.
std::string service_wsdl(std::string_view endpoint);

}  // namespace korvane::service
