// status_messages.cpp - the one table of status messages and the rule that turns a status
// into the text after the caret of a failure error text.
#include "soap/failure.hpp"

#include <korvane/status.hpp>

#include <cstdio>
#include <string_view>

namespace korvane {
namespace {

// Messages end with a line end, as system message texts do; the rule below trims it. The
// switch names every status and has no default, so a status added without a message does not
// compile; a number given twice does not compile either (two equal case labels).
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
const char *lookup(std::uint32_t code) {
    switch (static_cast<status::Code>(code)) {
        case status::no_object: return "The reply holds no RPC result element\r\n";
        case status::out_of_memory: return "Not enough memory to complete the call\r\n";
        case status::invalid_argument: return "The option name or value is not valid\r\n";
        case status::invalid_data: return "A text holds a character that XML 1.0 cannot carry\r\n";
        case status::no_unicode_translation:
            return "A text cannot be converted between the host's code page and Unicode\r\n";
        case status::invalid_code_page:
            return "The code page is not known to this system or is not an 8-bit code page\r\n";
        case status::file_not_found: return "The file to attach was not found\r\n";
        case status::path_not_found: return "A folder on the path of the file to attach was not found\r\n";
        case status::access_denied: return "Access to the file to attach was denied\r\n";
        case status::not_regular_file:
            return "The path to attach names a directory or another non-regular file\r\n";
        case status::file_changed:
            return "A file changed size while it was being sent; the request was abandoned\r\n";
        case status::read_fault: return "A file to attach could not be read\r\n";
        case status::file_too_large: return "The file to attach is too large for this system\r\n";
        case status::timed_out: return "The service did not answer within the time-out\r\n";
        case status::invalid_url: return "The endpoint URL is empty or not valid\r\n";
        case status::unsupported_scheme: return "The endpoint URL's scheme is not http or https\r\n";
        case status::name_not_resolved: return "The service's host name could not be resolved\r\n";
        case status::cannot_connect: return "The connection to the service could not be made\r\n";
        case status::connection_reset: return "The connection to the service was closed or reset\r\n";
        case status::invalid_server_response: return "The service's reply could not be read\r\n";
        case status::tls_failure:
            return "The secure connection to the service failed (certificate or TLS)\r\n";
        case status::proxy_failure: return "The proxy refused or could not forward the request\r\n";
        case status::transport_failure: return "The HTTP exchange with the service failed\r\n";
        case status::reply_too_large: return "The service's reply exceeds the size limit\r\n";
        case status::malformed_xml: return "The service's reply is not well-formed XML\r\n";
        case status::doctype_refused:
            return "The service's reply holds a document type declaration, which SOAP forbids\r\n";
        case status::not_soap: return "The service's reply is not a SOAP 1.1 envelope\r\n";
        case status::soap_fault: return "The service answered with a SOAP Fault\r\n";
        case status::unknown_dispid: return "Unknown name\r\n";
        case status::type_mismatch: return "Type mismatch\r\n";
        case status::bad_param_count: return "Invalid number of parameters\r\n";
        case status::unknown_name: return "The operation has no parameter of that name\r\n";
        case status::no_interface: return "The object does not offer the interface asked for\r\n";
        case status::class_not_available:
            return "The module has no class object for that class identifier\r\n";
        case status::class_not_registered: return "The class is not registered\r\n";
        case status::bad_class_string: return "The ProgID is not registered\r\n";
        case status::module_not_found: return "The module registered for the class cannot be found\r\n";
        // No text of their own: success statuses and the registration statuses keep the
        // fallback texts ("Unknown error 0x0", "Unknown error 0x80040200", "IDispatch error #1")
        // as hosts of the platform see them.
        case status::ok:
        case status::s_false:
        case status::selfreg_typelib:
        case status::selfreg_class: return nullptr;
    }
    return nullptr;
}
#pragma GCC diagnostic pop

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
