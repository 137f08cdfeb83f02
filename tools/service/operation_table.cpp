// operation_table.cpp - the rows of the operation table, one per row of korvane/operations.def.
#include "operation_table.hpp"

#include <iterator>

namespace korvane::tool {
namespace {

#define KV_T(name, element) Param{#name, #element, ParamKind::text}
#define KV_R(name, element) Param{#name, #element, ParamKind::refused}
#define KV_RN(name, element, literal) Param{#name, #element, ParamKind::refused}
#define KV_F(name, element) Param{#name, #element, ParamKind::file}
#define KV_K(name) Param{#name, "", ParamKind::key}
#define KV_L(name) Param{#name, #name, ParamKind::number}

#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    constexpr Param k##Method##Params[] = {__VA_ARGS__};
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule)
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    Operation{dispid, #Method, action, element, session, std::span<const Param>(k##Method##Params)},
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule) \
    Operation{dispid, #Method, action, element, session, {}},
constexpr Operation kOperations[] = {
#include <korvane/operations.def>
};
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0
#undef KV_T
#undef KV_R
#undef KV_RN
#undef KV_F
#undef KV_K
#undef KV_L

static_assert(std::size(kOperations) == 18, "eighteen operations");

}  // namespace

std::span<const Operation> operations() noexcept { return kOperations; }

const Operation *find_operation(std::string_view method) noexcept {
    for (const Operation &op : kOperations)
        if (op.method == method) return &op;
    return nullptr;
}

const Operation *find_operation_by_action(std::string_view soap_action) noexcept {
    for (const Operation &op : kOperations)
        if (op.soap_action == soap_action) return &op;
    return nullptr;
}

const Operation *find_operation_by_element(std::string_view method_element) noexcept {
    for (const Operation &op : kOperations)
        if (op.method_element == method_element) return &op;
    return nullptr;
}

}  // namespace korvane::tool
