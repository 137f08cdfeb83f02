// operations.cpp - the operation table: one row per operation of operations/operations.def,
// with the checks the compiler can make of the rows.
#include <korvane/operations.hpp>

#include "operations/operation_macros.hpp"

#include <algorithm>
#include <iterator>

namespace korvane {
namespace {

using namespace std::chrono_literals;  // the rows' time-outs: 5000ms

// What each kind of parameter of a row becomes in the table. A parameter's optional last
// argument is its value's meaning; left out, ValueMeaning::none.
#define KV_MEANING(...) KV_MEANING_FIRST(__VA_ARGS__ __VA_OPT__(, ) none)
#define KV_MEANING_FIRST(meaning, ...) ValueMeaning::meaning
#define KV_PARAMETER_KV_TEXT(n, e, ...)                                                       \
    Parameter{.name = #n, .element = #e, .kind = ParameterKind::text, .refusal = "",         \
              .meaning = KV_MEANING(__VA_ARGS__)}
#define KV_PARAMETER_KV_REFUSED_TEXT(n, e, ...)                                               \
    Parameter{.name = #n, .element = #e, .kind = ParameterKind::text, .refusal = #n,         \
              .meaning = KV_MEANING(__VA_ARGS__)}
#define KV_PARAMETER_KV_REFUSED_TEXT_AS(n, e, refusal_name, ...)                              \
    Parameter{.name = #n, .element = #e, .kind = ParameterKind::text, .refusal = refusal_name, \
              .meaning = KV_MEANING(__VA_ARGS__)}
#define KV_PARAMETER_KV_FILE(n, e, ...)                                                       \
    Parameter{.name = #n, .element = #e, .kind = ParameterKind::file, .refusal = #n,         \
              .meaning = KV_MEANING(__VA_ARGS__)}
#define KV_PARAMETER_KV_DEVICE_KEY(n, e, ...)                                                 \
    Parameter{.name = #n, .element = #e, .kind = ParameterKind::key, .refusal = "",          \
              .meaning = KV_MEANING(__VA_ARGS__)}
#define KV_PARAMETER_KV_DEVICE_KEY_NOT_SENT(n, ...)                                           \
    Parameter{.name = #n, .element = "", .kind = ParameterKind::key, .refusal = "",          \
              .meaning = KV_MEANING(__VA_ARGS__)}
#define KV_PARAMETER_KV_LONG(n, ...)                                                          \
    Parameter{.name = #n, .element = #n, .kind = ParameterKind::number, .refusal = "",       \
              .meaning = KV_MEANING(__VA_ARGS__)}

// One array of parameters per operation that has any, then the rows that point at them.
#define KORVANE_OPERATION(dispid, Method, fields, ...) \
    __VA_OPT__(constexpr Parameter k##Method##Parameters[] = {KV_FOR_EACH(KV_PARAMETER, __VA_ARGS__)};)
#include "operations/operations.def"

#define KORVANE_OPERATION(row_dispid, Method, fields, ...)                        \
    Operation{.dispid = row_dispid, .method = #Method, KV_FIELDS(fields)          \
                  __VA_OPT__(, .parameters = k##Method##Parameters)},
constexpr Operation kOperations[] = {
#include "operations/operations.def"
};

// A gap, a duplicate or a swapped pair in the list fails here; find_operation would otherwise
// return the wrong row.
constexpr bool rows_in_dispid_order() {
    for (std::size_t i = 0; i < std::size(kOperations); ++i)
        if (kOperations[i].dispid != static_cast<std::int32_t>(i) + 1) return false;
    return true;
}
static_assert(std::size(kOperations) == 18, "the dispatch interface has eighteen operations");
static_assert(rows_in_dispid_order(), "rows are in DISPID order, 1 to 18, each once");

// The SOAP action is "uri:" and the method element, or "uri:" and the method with its
// initial in lower case ("uri:initTrans" for InitTrans, whose element is "login").
constexpr bool action_names_operation(const Operation &op) {
    if (!op.soap_action.starts_with("uri:")) return false;
    const std::string_view tail = op.soap_action.substr(4);
    if (tail == op.method_element) return true;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    return !tail.empty() && tail.size() == op.method.size() && lower(tail[0]) == lower(op.method[0]) &&
           tail.substr(1) == op.method.substr(1);
}

constexpr bool codes_well_formed() {
    for (const Operation &op : kOperations) {
        if (op.failure_code.size() != 4 || !op.failure_code.ends_with("99")) return false;
        if (!op.absent_code.empty() && (op.absent_code.size() != 4 || !op.absent_code.ends_with("00")))
            return false;
        const bool refuses = std::any_of(op.parameters.begin(), op.parameters.end(),
                                         [](const Parameter &p) { return p.is_refused(); });
        if (refuses == op.absent_code.empty()) return false;
        if (!action_names_operation(op)) return false;
    }
    return true;
}
static_assert(codes_well_formed(),
              "failure codes end in 99, absent codes in 00, and only refusing rows have one");

constexpr bool one_key_where_decoded() {
    for (const Operation &op : kOperations) {
        const auto keys = std::count_if(op.parameters.begin(), op.parameters.end(),
                                        [](const Parameter &p) { return p.kind == ParameterKind::key; });
        if (keys > 1) return false;
        // A login takes its endpoint URL from its own key.
        if (op.rule == Rule::login && keys != 1) return false;
    }
    return true;
}
static_assert(one_key_where_decoded(), "a row has at most one device key, and a login has one");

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

// A meaning sits on the kind it describes: a speed or a limit on a number, every other one
// on a text the host writes (not a file path, not the device key).
constexpr bool meanings_on_their_kinds() {
    for (const Operation &op : kOperations)
        for (const Parameter &p : op.parameters) {
            switch (p.meaning) {
                case ValueMeaning::none: break;
                case ValueMeaning::speed:
                case ValueMeaning::limit_speed:
                    if (p.kind != ParameterKind::number) return false;
                    break;
                case ValueMeaning::date_time:
                case ValueMeaning::plate:
                case ValueMeaning::violation_mark:
                case ValueMeaning::whole_number:
                    if (p.kind != ParameterKind::text) return false;
                    break;
            }
        }
    return true;
}
static_assert(meanings_on_their_kinds(), "a speed's meaning is on a number, a text's on a text");

}  // namespace

std::span<const Operation> operations() noexcept { return kOperations; }

// Accepts 1 to 18 and gives null for anything else, so callers must test the result.
const Operation *find_operation(std::int32_t dispid) noexcept {
    if (dispid < 1 || dispid > static_cast<std::int32_t>(std::size(kOperations))) return nullptr;
    return &kOperations[dispid - 1];
}

// Compares the whole name, case included, and gives null when no row matches.
const Operation *find_operation(std::string_view method) noexcept {
    for (const Operation &op : kOperations)
        if (op.method == method) return &op;
    return nullptr;
}

}  // namespace korvane
