// descriptor.hpp - an operation as data: its wire form, its parameters and its codes.
// The rows are made from korvane/operations.def in descriptors.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {

enum class Kind : std::uint8_t {
    text,       // written as a text element
    file,       // a local path: written as a text element and attached when not empty
    key,        // a device key: decoded into the endpoint URL, not written
    number,     // a 32-bit signed integer, written as "%d"
};

struct Field {
    std::string_view parameter;  // the public parameter name
    std::string_view element;    // the body element ("" : not written)
    Kind kind;
    std::string_view refusal;    // name in the absent-argument text ("" : never refused)
};

enum class Rule : std::uint8_t {
    plain,  // the common call alone
    login,  // decode the key first; take the session id from a reply beginning "0000"
    env,    // decode the key first
};

struct Descriptor {
    std::int32_t dispid;
    std::string_view method;           // public method name
    std::string_view soap_action;      // SOAPAction
    std::uint32_t timeout_ms;          // 0 : no "Timeout" (the no-progress rule applies)
    std::string_view method_element;
    std::string_view session_element;  // "" : none
    std::string_view absent_code;      // "" : refuses nothing
    std::string_view failure_code;
    Rule rule;
    std::span<const Field> fields;     // in host parameter order

    bool has_attachments() const noexcept {
        for (const Field &f : fields)
            if (f.kind == Kind::file) return true;
        return false;
    }
};

// The eighteen operations in DISPID order (1..18).
std::span<const Descriptor> descriptors() noexcept;
const Descriptor *find_descriptor(std::int32_t dispid) noexcept;
const Descriptor *find_descriptor(std::string_view method) noexcept;

// Index of every operation in descriptors(), named after its method.
enum class Op : std::uint8_t {
#define KORVANE_OPERATION(dispid, Method, ...) Method = (dispid) - 1,
#define KORVANE_OPERATION0(dispid, Method, ...) Method = (dispid) - 1,
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0
};

}  // namespace korvane
