// operations.cpp - the operation table: one row per operation of korvane/operations.def,
// with the checks the compiler can make of the rows.
#include <korvane/operations.hpp>

#include <algorithm>
#include <iterator>

namespace korvane {
namespace {

#define KV_PLAIN Rule::plain
#define KV_LOGIN Rule::login
#define KV_ENV Rule::env
#define KV_REPLY_OK ServiceReply::ok
#define KV_REPLY_LOGIN ServiceReply::login
#define KV_REPLY_LOGOUT ServiceReply::logout
#define KV_REPLY_SYNC_TIME ServiceReply::sync_time
#define KV_REPLY_LIMIT_SPEED ServiceReply::limit_speed
#define KV_REPLY_VIOLATE_SPEED ServiceReply::violate_speed
#define KV_T(name, element) Parameter{#name, #element, ParameterKind::text, ""}
#define KV_R(name, element) Parameter{#name, #element, ParameterKind::text, #name}
#define KV_RN(name, element, literal) Parameter{#name, #element, ParameterKind::text, literal}
#define KV_F(name, element) Parameter{#name, #element, ParameterKind::file, #name}
#define KV_K(name) Parameter{#name, "", ParameterKind::key, ""}
#define KV_L(name) Parameter{#name, #name, ParameterKind::number, ""}

// One array of parameters per operation, then the rows that point at them.
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, reply, \
                          ...)                                                                    \
    constexpr Parameter k##Method##Parameters[] = {__VA_ARGS__};
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule, reply)
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, reply, \
                          ...)                                                                    \
    Operation{dispid,  #Method,  action, std::chrono::milliseconds{timeout},                      \
              element, session,  absent, failure,                                                 \
              rule,    reply, k##Method##Parameters},
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule, reply) \
    Operation{dispid, #Method, action, std::chrono::milliseconds{timeout},                          \
              element, session, absent, failure, rule, reply, {}},
constexpr Operation kOperations[] = {
#include <korvane/operations.def>
};
#include <korvane/operations_end.def>

constexpr bool rows_in_dispid_order() {
    for (std::size_t i = 0; i < std::size(kOperations); ++i)
        if (kOperations[i].dispid != static_cast<std::int32_t>(i) + 1) return false;
    return true;
}
static_assert(std::size(kOperations) == 18, "the dispatch interface has eighteen operations");
static_assert(rows_in_dispid_order(), "rows are in DISPID order, 1 to 18, each once");

constexpr bool codes_well_formed() {
    for (const Operation &op : kOperations) {
        if (op.failure_code.size() != 4 || !op.failure_code.ends_with("99")) return false;
        if (!op.absent_code.empty() && (op.absent_code.size() != 4 || !op.absent_code.ends_with("00")))
            return false;
        const bool refuses = std::any_of(op.parameters.begin(), op.parameters.end(),
                                         [](const Parameter &p) { return p.is_refused(); });
        if (refuses == op.absent_code.empty()) return false;
        if (op.soap_action.substr(4) != op.method_element && op.rule != Rule::login &&
            op.method_element != "logout")
            return false;
    }
    return true;
}
static_assert(codes_well_formed(),
              "failure codes end in 99, absent codes in 00, and only refusing rows have one");

constexpr bool keys_only_where_decoded() {
    for (const Operation &op : kOperations) {
        const bool has_key = std::any_of(op.parameters.begin(), op.parameters.end(), [](const Parameter &p) {
            return p.kind == ParameterKind::key || p.name == "lpszDeviceKey";
        });
        if (has_key != (op.rule != Rule::plain)) return false;
    }
    return true;
}
static_assert(keys_only_where_decoded(), "exactly the rows that decode a device key carry one");

constexpr bool one_login_and_one_logout() {
    const auto count = [](ServiceReply reply) {
        return std::count_if(std::begin(kOperations), std::end(kOperations),
                             [reply](const Operation &op) { return op.service_reply == reply; });
    };
    for (const Operation &op : kOperations)
        if ((op.service_reply == ServiceReply::login) != (op.rule == Rule::login)) return false;
    return count(ServiceReply::login) == 1 && count(ServiceReply::logout) == 1;
}
static_assert(one_login_and_one_logout(), "the service opens sessions on the login row and ends them on one row");

}  // namespace

std::span<const Operation> operations() noexcept { return kOperations; }

const Operation *find_operation(std::int32_t dispid) noexcept {
    if (dispid < 1 || dispid > static_cast<std::int32_t>(std::size(kOperations))) return nullptr;
    return &kOperations[dispid - 1];
}

const Operation *find_operation(std::string_view method) noexcept {
    for (const Operation &op : kOperations)
        if (op.method == method) return &op;
    return nullptr;
}

}  // namespace korvane
