// status_messages.cpp - the one table of status messages and the rule that turns a status
// into the text after the caret of a failure error text.
#include "soap/failure.hpp"

#include <korvane/status.hpp>

#include <cstdio>
#include <string_view>

namespace korvane {
namespace {

struct Entry {
    std::uint32_t status;
    const char *text;
};

// Messages end with a line end, as system message texts do; the rule below trims it.
constexpr Entry kMessages[] = {
    {status::no_object, "The reply holds no RPC result element\r\n"},
    {status::out_of_memory, "Not enough memory to complete the call\r\n"},
    {status::invalid_argument, "The option name or value is not valid\r\n"},
    {status::invalid_data, "A text holds a character that XML 1.0 cannot carry\r\n"},
    {status::no_unicode_translation,
     "A text cannot be converted between the host's code page and Unicode\r\n"},
    {status::invalid_code_page, "The code page is not known to this system or is not an 8-bit code page\r\n"},
    {status::not_implemented, "The operation is not implemented yet\r\n"},
    {status::file_not_found, "The file to attach was not found\r\n"},
    {status::path_not_found, "A folder on the path of the file to attach was not found\r\n"},
    {status::access_denied, "Access to the file to attach was denied\r\n"},
    {status::not_regular_file, "The path to attach names a directory or another non-regular file\r\n"},
    {status::file_changed, "A file changed size while it was being sent; the request was abandoned\r\n"},
    {status::read_fault, "A file to attach could not be read\r\n"},
    {status::timed_out, "The service did not answer within the time-out\r\n"},
    {status::invalid_url, "The endpoint URL is empty or not valid\r\n"},
    {status::unsupported_scheme, "The endpoint URL's scheme is not http or https\r\n"},
    {status::name_not_resolved, "The service's host name could not be resolved\r\n"},
    {status::cannot_connect, "The connection to the service could not be made\r\n"},
    {status::connection_reset, "The connection to the service was closed or reset\r\n"},
    {status::invalid_server_response, "The service's reply could not be read\r\n"},
    {status::tls_failure, "The secure connection to the service failed (certificate or TLS)\r\n"},
    {status::proxy_failure, "The proxy refused or could not forward the request\r\n"},
    {status::transport_failure, "The HTTP exchange with the service failed\r\n"},
    {status::reply_too_large, "The service's reply exceeds the size limit\r\n"},
    {status::malformed_xml, "The service's reply is not well-formed XML\r\n"},
    {status::doctype_refused, "The service's reply holds a document type declaration, which SOAP forbids\r\n"},
    {status::not_soap, "The service's reply is not a SOAP 1.1 envelope\r\n"},
    {status::soap_fault, "The service answered with a SOAP Fault\r\n"},
    {0x80004002, "The object does not offer the interface asked for\r\n"},
    {0x80040111, "The module has no class object for that class identifier\r\n"},
    {0x80040154, "The class is not registered\r\n"},
    {0x800401F3, "The ProgID is not registered\r\n"},
    {0x800401F8, "The module registered for the class cannot be found\r\n"},
    {status::unknown_dispid, "Unknown name\r\n"},
    {status::type_mismatch, "Type mismatch\r\n"},
    {status::bad_param_count, "Invalid number of parameters\r\n"},
};

const char *lookup(std::uint32_t code) {
    for (const Entry &e : kMessages) {
        if (e.status == code) return e.text;
    }
    return nullptr;
}

}  // namespace

std::string trim_message_end(std::string message) {
    if (message.size() > 1 && message.back() == '\n') {
        message.pop_back();
        if (!message.empty() && message.back() == '\r') message.pop_back();
    }
    return message;
}

std::string status_message(std::uint32_t code) {
    if (const char *text = lookup(code)) {
        return trim_message_end(text);
    }
    if ((code & 0xFFFF0000u) == status::http_status_base && (code & 0xFFFFu) >= 100 &&
        (code & 0xFFFFu) <= 999) {
        return "The service answered with HTTP status " + std::to_string(code & 0xFFFFu);
    }
    char buffer[48];
    if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%d",
                      static_cast<int>(code - 0x80040200u));
    } else {
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX",
                      static_cast<unsigned long>(code));
    }
    return buffer;
}

std::string failure_message(const Failure &failure) {
    std::string message = status_message(failure.status());
    if (!failure.detail().empty()) {
        message += ": ";
        message += failure.detail();
    }
    return message;
}

}  // namespace korvane
