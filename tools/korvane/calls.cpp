// calls.cpp - "name=value" words to arguments, script lines to words, and a call run through
// the dispatch interface with its arguments in the order of its row.
#include "calls.hpp"

#include <korvane/dispatch.hpp>

#include <charconv>
#include <strings.h>

namespace korvane::tool {
namespace {

// Builds the text that parameter_list() shows in messages, in the order of the row. A row with a
// text parameter A and a number parameter B gives "A, B (number)".
std::string join_names(std::span<const Parameter> params) {
    std::string out;
    for (const Parameter &p : params) {
        if (!out.empty()) out += ", ";
        out += p.name;
        if (p.is_number()) out += " (number)";
    }
    return out;
}

}  // namespace

// An absent text is nullopt while "name=" gives an empty view, and the two stay distinct up to the
// dispatch call. The view points into this Call's map, so the Call must outlive it.
Text Call::text(std::string_view name) const {
    const auto it = texts.find(name);
    if (it == texts.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::int32_t Call::number(std::string_view name) const {
    const auto it = numbers.find(name);
    return it == numbers.end() ? 0 : it->second;
}

std::string operation_names() {
    std::string out;
    for (const Operation &op : operations()) {
        if (!out.empty()) out += ", ";
        out += op.method;
    }
    return out;
}

std::string parameter_list(const Operation &operation) {
    return operation.parameters.empty() ? std::string("none") : join_names(operation.parameters);
}

// Words are checked from left to right and the first mistake ends the parse. A parameter left out
// is no mistake here: it gets no map entry, and text() and number() supply its default later.
std::optional<Call> parse_call(std::string_view operation, const std::vector<std::string> &words,
                               std::string &error) {
    Call call;
    call.operation = find_operation(operation);
    if (!call.operation) {
        error = "unknown operation \"" + std::string(operation) + "\"";
        // The sizes are compared first because strncasecmp looks at no more than operation.size()
        // characters: without that test "Write" would match each longer name that starts with it.
        for (const Operation &op : operations())
            if (op.method.size() == operation.size() &&
                strncasecmp(op.method.data(), operation.data(), operation.size()) == 0)
                error += " (did you mean " + std::string(op.method) + "?)";
        error += "; the operations are: " + operation_names();
        return std::nullopt;
    }
    const Operation &op = *call.operation;
    for (const std::string &word : words) {
        // The first equals sign splits the word, so a value may contain more of them: "a=b=c" is
        // the name a with the value "b=c".
        const auto equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            error = "expected name=value, got \"" + word + "\"; the parameters of " +
                    std::string(op.method) + " are: " + parameter_list(op);
            return std::nullopt;
        }
        const std::string name = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        const Parameter *param = op.find_parameter(name);
        if (!param) {
            error = "unknown parameter \"" + name + "\" for " + std::string(op.method) +
                    "; its parameters are: " + parameter_list(op);
            return std::nullopt;
        }
        if (call.texts.count(name) != 0 || call.numbers.count(name) != 0) {
            error = "parameter " + name + " is given twice";
            return std::nullopt;
        }
        if (param->is_number()) {
            std::int32_t number = 0;
            // from_chars takes no leading space or plus sign. "12x" stops at the x, so end falls
            // short of the value's end, and 2147483648 sets an out-of-range status; both are
            // refused.
            const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (value.empty() || status != std::errc() || end != value.data() + value.size()) {
                error = name + "=" + value + ": " + name + " takes a 32-bit signed integer";
                return std::nullopt;
            }
            call.numbers.emplace(name, number);
        } else {
            call.texts.emplace(name, value);
        }
    }
    return call;
}

// The arguments follow the operation's row, not the order in which the words were typed, because
// the dispatch call takes them by position. call.operation must be set.
std::string invoke(Agent &agent, const Call &call) {
    std::vector<Variant> args;
    args.reserve(call.operation->parameters.size());
    for (const Parameter &p : call.operation->parameters)
        args.push_back(p.is_number() ? Variant(call.number(p.name)) : Variant(call.text(p.name)));
    std::string result;
    // The qualified name picks the library's dispatch function; a plain invoke would look in this
    // namespace first.
    korvane::invoke(agent, call.operation->dispid, args, &result);
    return result;
}

}  // namespace korvane::tool
