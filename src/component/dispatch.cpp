// dispatch.cpp - the dispatch interface: names to DISPIDs, and the one invoke that checks a
// call against its row of the operation table and hands it to the call skeleton.
#include <korvane/dispatch.hpp>

#include "agent/agent_impl.hpp"
#include "soap/rpc_call.hpp"

#include <korvane/status.hpp>

namespace korvane {
namespace {

// AboutBox is kept apart from the operation table, so each lookup here and invoke treat it as a
// separate case.
constexpr std::string_view kAboutBox = "AboutBox";

// Folds ASCII letters only and ignores the locale, so a name matches the same way in any host.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The first argument whose type is not its parameter's, or args.size().
std::size_t first_mismatch(const Operation &op, std::span<const Variant> args) noexcept {
    // Indexes the parameters by argument position, so the caller must have compared the two counts
    // first. Types fall into two kinds, number and not number.
    for (std::size_t i = 0; i < args.size(); ++i)
        if ((args[i].type == Variant::Type::number) != op.parameters[i].is_number()) return i;
    return args.size();
}

}  // namespace

// Names match without regard to ASCII case, so "aboutbox" finds AboutBox. The first matching row
// of the table wins.
std::optional<std::int32_t> dispid_of(std::string_view name) noexcept {
    for (const Operation &op : operations())
        if (same_name(op.method, name)) return op.dispid;
    if (same_name(kAboutBox, name)) return dispid_about_box;
    return std::nullopt;
}

std::string_view name_of(std::int32_t dispid) noexcept {
    if (const Operation *op = find_operation(dispid)) return op->method;
    return dispid == dispid_about_box ? kAboutBox : std::string_view();
}

// An empty span can mean an operation without parameters or an unknown number; name_of tells them
// apart.
std::span<const Parameter> parameters_of(std::int32_t dispid) noexcept {
    const Operation *op = find_operation(dispid);
    return op ? op->parameters : std::span<const Parameter>();
}

// On failure result keeps its old content, and arg_error is written for a type mismatch alone.
std::uint32_t invoke(Agent &agent, std::int32_t dispid, std::span<const Variant> args,
                     std::string *result, std::size_t *arg_error) noexcept {
    if (dispid == dispid_about_box) {
        if (!args.empty()) return status::bad_param_count;
        try {
            agent.AboutBox();
        } catch (...) {
            return status::out_of_memory;
        }
        // AboutBox returns no text, so a string left from an earlier call is emptied.
        if (result) result->clear();
        return status::ok;
    }
    const Operation *op = find_operation(dispid);
    if (!op) return status::unknown_dispid;
    // Must come before first_mismatch, which would otherwise read past the parameters when there
    // are too many arguments.
    if (args.size() != op->parameters.size()) return status::bad_param_count;
    if (const std::size_t i = first_mismatch(*op, args); i < args.size()) {
        // The position counts from 0, so a wrong third argument gives 2.
        if (arg_error) *arg_error = i;
        return status::type_mismatch;
    }
    std::optional<std::string> text = run_operation(*agent.impl_, *op, args);
    if (!text) return status::out_of_memory;
    if (result) *result = std::move(*text);
    return status::ok;
}

}  // namespace korvane
