// operation_table.hpp - the eighteen operations as the tool and the embedded service see them:
// every parameter with its name, kind and body element, made from korvane/operations.def.
// The call side turns "name=value" words into arguments with it; the service side knows from
// it what request each operation must send.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::tool {

enum class ParamKind : std::uint8_t {
    text,     // a text; absent is written as an empty element
    refused,  // a text the agent refuses when absent
    file,     // a local path: refused when absent, attached when not empty
    key,      // a device key: not written to the body
    number,   // a 32-bit signed integer
};

struct Param {
    std::string_view name;     // public parameter name
    std::string_view element;  // body element ("" : not written)
    ParamKind kind;

    bool is_text() const noexcept { return kind != ParamKind::number; }
};

struct Operation {
    std::int32_t dispid;
    std::string_view method;           // public method name
    std::string_view soap_action;      // SOAPAction, unquoted
    std::string_view method_element;
    std::string_view session_element;  // "" : none
    std::span<const Param> params;     // in host order

    const Param *find_param(std::string_view name) const noexcept {
        for (const Param &p : params)
            if (p.name == name) return &p;
        return nullptr;
    }
    bool has_attachments() const noexcept {
        for (const Param &p : params)
            if (p.kind == ParamKind::file) return true;
        return false;
    }
};

// The eighteen operations in DISPID order.
std::span<const Operation> operations() noexcept;
const Operation *find_operation(std::string_view method) noexcept;
const Operation *find_operation_by_action(std::string_view soap_action) noexcept;
const Operation *find_operation_by_element(std::string_view method_element) noexcept;

}  // namespace korvane::tool
