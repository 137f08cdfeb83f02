// reply_reader.hpp - finds the RPC result in the service's reply.
#pragma once

#include "soap/transport.hpp"

#include <string>
#include <string_view>

namespace korvane {

// The text content of the reply's RPC result element (the first child element of the element
// the SOAP Body holds), in UTF-8. Throws Failure: a SOAP Fault (with its faultcode and
// faultstring), an HTTP error status without a Fault, a reply that is not well-formed XML,
// holds a DOCTYPE or is no SOAP 1.1 envelope, and status::no_object without a result.
// A DIME reply is read from its first record.
std::string read_rpc_result(const HttpReply &reply);

// The same for an envelope alone; `charset` is the HTTP charset parameter, if any.
std::string read_envelope_result(std::string_view document, std::string_view charset = {});

}  // namespace korvane
