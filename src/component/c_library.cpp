// c_library.cpp - the C interface's library-wide functions: the versions and the device keys.
// The status constants of korvane.h are checked here against the C++ ones, number by number.
#include <korvane/korvane.h>

#include <korvane/component.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>
#include <korvane/version.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace korvane {
namespace {

// Copies text into a block from malloc, one byte longer than the text for the closing zero, so C
// code can hold it after the std::string is gone. The block has to go back through free, not
// delete. A failed allocation gives nullptr instead of an exception.
char *copy_out(const std::string &text) noexcept {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    // The copy goes by size, not up to the first zero byte, so a text with a zero inside it
    // arrives whole. Its length must then travel separately, as korvane_decode_device_key does.
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Compares a signed C status with its unsigned C++ counterpart by bit pattern. The cast wraps
// modulo 2^32, so -1 becomes 0xFFFFFFFF. Without it, a failure code with its top bit set would be
// compared across signedness.
constexpr bool same(std::int32_t c_status, std::uint32_t status) {
    return static_cast<std::uint32_t>(c_status) == status;
}

static_assert(same(KORVANE_S_OK, status::ok) && same(KORVANE_S_FALSE, status::s_false));
static_assert(same(KORVANE_E_NO_INTERFACE, status::no_interface));
static_assert(same(KORVANE_E_NO_OBJECT, status::no_object));
static_assert(same(KORVANE_E_OUT_OF_MEMORY, status::out_of_memory));
static_assert(same(KORVANE_E_INVALID_ARGUMENT, status::invalid_argument));
static_assert(same(KORVANE_E_INVALID_DATA, status::invalid_data));
static_assert(same(KORVANE_E_NO_UNICODE_TRANSLATION, status::no_unicode_translation));
static_assert(same(KORVANE_E_INVALID_CODE_PAGE, status::invalid_code_page));
static_assert(same(KORVANE_E_FILE_NOT_FOUND, status::file_not_found));
static_assert(same(KORVANE_E_PATH_NOT_FOUND, status::path_not_found));
static_assert(same(KORVANE_E_ACCESS_DENIED, status::access_denied));
static_assert(same(KORVANE_E_NOT_REGULAR_FILE, status::not_regular_file));
static_assert(same(KORVANE_E_FILE_CHANGED, status::file_changed));
static_assert(same(KORVANE_E_READ_FAULT, status::read_fault));
static_assert(same(KORVANE_E_FILE_TOO_LARGE, status::file_too_large));
static_assert(same(KORVANE_E_TIMED_OUT, status::timed_out));
static_assert(same(KORVANE_E_TRANSPORT_FAILURE, status::transport_failure));
static_assert(same(KORVANE_E_INVALID_URL, status::invalid_url));
static_assert(same(KORVANE_E_UNSUPPORTED_SCHEME, status::unsupported_scheme));
static_assert(same(KORVANE_E_NAME_NOT_RESOLVED, status::name_not_resolved));
static_assert(same(KORVANE_E_CANNOT_CONNECT, status::cannot_connect));
static_assert(same(KORVANE_E_CONNECTION_RESET, status::connection_reset));
static_assert(same(KORVANE_E_PROXY_FAILURE, status::proxy_failure));
static_assert(same(KORVANE_E_INVALID_SERVER_RESPONSE, status::invalid_server_response));
static_assert(same(KORVANE_E_TLS_FAILURE, status::tls_failure));
static_assert(same(KORVANE_E_REPLY_TOO_LARGE, status::reply_too_large));
static_assert(same(KORVANE_E_MALFORMED_XML, status::malformed_xml));
static_assert(same(KORVANE_E_DOCTYPE_REFUSED, status::doctype_refused));
static_assert(same(KORVANE_E_NOT_SOAP, status::not_soap));
static_assert(same(KORVANE_E_SOAP_FAULT, status::soap_fault));
static_assert(same(KORVANE_E_HTTP_STATUS_BASE, status::http_status_base));
static_assert(same(KORVANE_E_UNKNOWN_DISPID, status::unknown_dispid));
static_assert(same(KORVANE_E_TYPE_MISMATCH, status::type_mismatch));
static_assert(same(KORVANE_E_BAD_PARAM_COUNT, status::bad_param_count));
static_assert(same(KORVANE_E_SELFREG_TYPELIB, status::selfreg_typelib));
static_assert(same(KORVANE_E_SELFREG_CLASS, status::selfreg_class));
static_assert(same(KORVANE_E_CLASS_NOT_AVAILABLE, status::class_not_available));
static_assert(same(KORVANE_E_CLASS_NOT_REGISTERED, status::class_not_registered));
static_assert(same(KORVANE_E_BAD_CLASS_STRING, status::bad_class_string));
static_assert(same(KORVANE_E_MODULE_NOT_FOUND, status::module_not_found));
// And the C names are complete: the switch has a case for every C status, and -Wswitch, an
// error here, refuses a status of the C++ table that has none.
#define KORVANE_C_CASE(c_status) case static_cast<status::Code>(static_cast<std::uint32_t>(c_status))
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr bool has_c_name(status::Code code) {
    switch (code) {
        KORVANE_C_CASE(KORVANE_S_OK):
        KORVANE_C_CASE(KORVANE_S_FALSE):
        KORVANE_C_CASE(KORVANE_E_NO_INTERFACE):
        KORVANE_C_CASE(KORVANE_E_NO_OBJECT):
        KORVANE_C_CASE(KORVANE_E_OUT_OF_MEMORY):
        KORVANE_C_CASE(KORVANE_E_INVALID_ARGUMENT):
        KORVANE_C_CASE(KORVANE_E_INVALID_DATA):
        KORVANE_C_CASE(KORVANE_E_NO_UNICODE_TRANSLATION):
        KORVANE_C_CASE(KORVANE_E_INVALID_CODE_PAGE):
        KORVANE_C_CASE(KORVANE_E_FILE_NOT_FOUND):
        KORVANE_C_CASE(KORVANE_E_PATH_NOT_FOUND):
        KORVANE_C_CASE(KORVANE_E_ACCESS_DENIED):
        KORVANE_C_CASE(KORVANE_E_NOT_REGULAR_FILE):
        KORVANE_C_CASE(KORVANE_E_FILE_CHANGED):
        KORVANE_C_CASE(KORVANE_E_READ_FAULT):
        KORVANE_C_CASE(KORVANE_E_FILE_TOO_LARGE):
        KORVANE_C_CASE(KORVANE_E_TIMED_OUT):
        KORVANE_C_CASE(KORVANE_E_TRANSPORT_FAILURE):
        KORVANE_C_CASE(KORVANE_E_INVALID_URL):
        KORVANE_C_CASE(KORVANE_E_UNSUPPORTED_SCHEME):
        KORVANE_C_CASE(KORVANE_E_NAME_NOT_RESOLVED):
        KORVANE_C_CASE(KORVANE_E_CANNOT_CONNECT):
        KORVANE_C_CASE(KORVANE_E_CONNECTION_RESET):
        KORVANE_C_CASE(KORVANE_E_PROXY_FAILURE):
        KORVANE_C_CASE(KORVANE_E_INVALID_SERVER_RESPONSE):
        KORVANE_C_CASE(KORVANE_E_TLS_FAILURE):
        KORVANE_C_CASE(KORVANE_E_REPLY_TOO_LARGE):
        KORVANE_C_CASE(KORVANE_E_MALFORMED_XML):
        KORVANE_C_CASE(KORVANE_E_DOCTYPE_REFUSED):
        KORVANE_C_CASE(KORVANE_E_NOT_SOAP):
        KORVANE_C_CASE(KORVANE_E_SOAP_FAULT):
        KORVANE_C_CASE(KORVANE_E_UNKNOWN_DISPID):
        KORVANE_C_CASE(KORVANE_E_TYPE_MISMATCH):
        KORVANE_C_CASE(KORVANE_E_BAD_PARAM_COUNT):
        KORVANE_C_CASE(KORVANE_E_SELFREG_TYPELIB):
        KORVANE_C_CASE(KORVANE_E_SELFREG_CLASS):
        KORVANE_C_CASE(KORVANE_E_CLASS_NOT_AVAILABLE):
        KORVANE_C_CASE(KORVANE_E_CLASS_NOT_REGISTERED):
        KORVANE_C_CASE(KORVANE_E_BAD_CLASS_STRING):
        KORVANE_C_CASE(KORVANE_E_MODULE_NOT_FOUND):
            return true;
    }
    return false;
}
#pragma GCC diagnostic pop
#undef KORVANE_C_CASE
static_assert(has_c_name(status::no_object));

static_assert(KORVANE_INTERFACE_VERSION_MAJOR == (persistence_version >> 16) &&
              KORVANE_INTERFACE_VERSION_MINOR == (persistence_version & 0xFFFF));

#define KORVANE_TEXT_(x) #x
#define KORVANE_TEXT(x) KORVANE_TEXT_(x)
constexpr const char kInterfaceVersion[] =
    KORVANE_TEXT(KORVANE_INTERFACE_VERSION_MAJOR) "." KORVANE_TEXT(KORVANE_INTERFACE_VERSION_MINOR);
static_assert(std::string_view(kInterfaceVersion) == type_library_version);


// korvane.h spells out every operation's DISPID and C prototype; each must be its row's.
#define KORVANE_OPERATION(dispid, Method, ...)                                                  \
    static_assert(KORVANE_DISPID_##Method == (dispid), "korvane.h: the DISPID of " #Method " is not its row's");
#define KORVANE_OPERATION0 KORVANE_OPERATION
#include <korvane/operations.def>
#include <korvane/operations_end.def>
#define KORVANE_SIGNATURE
#define KV_TEXT_TYPE const char *
#define KV_LONG_TYPE int32_t
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, reply, \
                          ...)                                                                    \
    static_assert(std::is_same_v<decltype(&korvane_##Method), char *(*)(korvane_agent *, __VA_ARGS__)>, \
                  "korvane.h: the prototype of korvane_" #Method " is not its row's");
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule, reply) \
    static_assert(std::is_same_v<decltype(&korvane_##Method), char *(*)(korvane_agent *)>,             \
                  "korvane.h: the prototype of korvane_" #Method " is not its row's");
#include <korvane/operations.def>
#include <korvane/operations_end.def>

}  // namespace
}  // namespace korvane

extern "C" {

const char *korvane_version(void) { return KORVANE_VERSION_STRING; }

// The text is a static array of the library. The caller must not free it, unlike the results of
// the two key functions below.
const char *korvane_interface_version(void) { return korvane::kInterfaceVersion; }

// Returns a malloc block owned by the caller. Null stands for a null URL, an exception from the
// encoder and a failed copy alike; the caller cannot tell them apart.
char *korvane_encode_device_key(const char *endpoint_url, uint8_t base) {
    if (!endpoint_url) return nullptr;
    // No exception may cross into a C caller, so whatever is thrown becomes a null result.
    try {
        return korvane::copy_out(korvane::encode_device_key(endpoint_url, base));
    } catch (...) {
        return nullptr;
    }
}

// Unlike the encoder, this takes a null key as an empty one and leaves the verdict to the decoder.
// The result is a malloc block owned by the caller, and length may be null.
char *korvane_decode_device_key(const char *key, size_t *length) {
    // Cleared before anything can fail, so a null result goes with a length of 0.
    if (length) *length = 0;
    try {
        const std::string url = korvane::decode_device_key(key ? key : "");
        char *copy = korvane::copy_out(url);
        // The length leaves out the closing zero: a URL of 20 characters reports 20 and occupies
        // 21 bytes. It is set only once the copy exists.
        if (copy && length) *length = url.size();
        return copy;
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
