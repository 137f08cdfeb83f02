// dispatch.cpp - the dispatch interface: the method table made from korvane/operations.def
// and the one invoke that checks a call against it and hands it to the agent's method.
#include <korvane/dispatch.hpp>

#include "operations/operation_macros.hpp"

#include <korvane/status.hpp>

#include <iterator>
#include <new>

namespace korvane {
namespace {

// The parameters of every operation, one array per row.
#define KV_INFO_KV_T(name, element) ParameterInfo{#name, false}
#define KV_INFO_KV_R(name, element) ParameterInfo{#name, false}
#define KV_INFO_KV_RN(name, element, literal) ParameterInfo{#name, false}
#define KV_INFO_KV_F(name, element) ParameterInfo{#name, false}
#define KV_INFO_KV_K(name) ParameterInfo{#name, false}
#define KV_INFO_KV_L(name) ParameterInfo{#name, true}
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    constexpr ParameterInfo k##Method##Parameters[] = {KV_FOR_EACH(KV_INFO, __VA_ARGS__)};
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule)
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

// Where a parameter stands in its row, found while compiling.
consteval std::size_t position(std::span<const ParameterInfo> parameters, std::string_view name) {
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (parameters[i].name == name) return i;
    throw "a parameter is missing from its own row";
}

// One caller per operation: the variants, already checked, passed to the agent's method.
using Caller = std::string (*)(Agent &, const Variant *);
#define KV_ARG_KV_T(name, element) args[position(kParameters, #name)].text
#define KV_ARG_KV_R(name, element) args[position(kParameters, #name)].text
#define KV_ARG_KV_RN(name, element, literal) args[position(kParameters, #name)].text
#define KV_ARG_KV_F(name, element) args[position(kParameters, #name)].text
#define KV_ARG_KV_K(name) args[position(kParameters, #name)].text
#define KV_ARG_KV_L(name) args[position(kParameters, #name)].number
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    std::string call_##Method(Agent &agent, const Variant *args) {                                \
        constexpr std::span<const ParameterInfo> kParameters(k##Method##Parameters);              \
        return agent.Method(KV_FOR_EACH(KV_ARG, __VA_ARGS__));                                    \
    }
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule) \
    std::string call_##Method(Agent &agent, const Variant *) { return agent.Method(); }
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

// The method table and its callers, in the same order: the operations, then AboutBox.
#define KORVANE_OPERATION(dispid, Method, ...) MethodInfo{dispid, #Method, k##Method##Parameters, true},
#define KORVANE_OPERATION0(dispid, Method, ...) MethodInfo{dispid, #Method, {}, true},
constexpr MethodInfo kMethods[] = {
#include <korvane/operations.def>
    MethodInfo{dispid_about_box, "AboutBox", {}, false},
};
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

#define KORVANE_OPERATION(dispid, Method, ...) &call_##Method,
#define KORVANE_OPERATION0(dispid, Method, ...) &call_##Method,
constexpr Caller kCallers[] = {
#include <korvane/operations.def>
};
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

static_assert(std::size(kMethods) == 19, "eighteen operations and AboutBox");
static_assert(std::size(kCallers) == 18, "one caller per operation");

constexpr bool dispids_in_order() {
    for (std::size_t i = 0; i < std::size(kCallers); ++i)
        if (kMethods[i].dispid != static_cast<std::int32_t>(i) + 1) return false;
    return true;
}
static_assert(dispids_in_order(), "operation i of the table has DISPID i + 1");

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

std::span<const MethodInfo> methods() noexcept { return kMethods; }

const MethodInfo *find_method(std::int32_t dispid) noexcept {
    if (dispid >= 1 && dispid <= static_cast<std::int32_t>(std::size(kCallers)))
        return &kMethods[dispid - 1];
    if (dispid == dispid_about_box) return &kMethods[std::size(kMethods) - 1];
    return nullptr;
}

const MethodInfo *find_method(std::string_view name) noexcept {
    for (const MethodInfo &method : kMethods)
        if (same_name(method.name, name)) return &method;
    return nullptr;
}

std::optional<std::int32_t> dispid_of(std::string_view name) noexcept {
    const MethodInfo *method = find_method(name);
    if (!method) return std::nullopt;
    return method->dispid;
}

std::string_view name_of(std::int32_t dispid) noexcept {
    const MethodInfo *method = find_method(dispid);
    return method ? method->name : std::string_view();
}

std::span<const ParameterInfo> parameters_of(std::int32_t dispid) noexcept {
    const MethodInfo *method = find_method(dispid);
    return method ? method->parameters : std::span<const ParameterInfo>();
}

std::uint32_t invoke(Agent &agent, std::int32_t dispid, std::span<const Variant> args,
                     std::string *result, std::size_t *arg_error) noexcept {
    const MethodInfo *method = find_method(dispid);
    if (!method) return status::unknown_dispid;
    if (args.size() != method->parameters.size()) return status::bad_param_count;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i].type == Variant::Type::number) != method->parameters[i].is_long) {
            if (arg_error) *arg_error = i;
            return status::type_mismatch;
        }
    }
    try {
        if (!method->returns_text) {
            agent.AboutBox();
            if (result) result->clear();
            return status::ok;
        }
        std::string text = kCallers[method - kMethods](agent, args.data());
        if (result) *result = std::move(text);
        return status::ok;
    } catch (...) {
        // The operations report their own failures in the result text; what is left is
        // memory running out while the result is handed over.
        return status::out_of_memory;
    }
}

}  // namespace korvane
