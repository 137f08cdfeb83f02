// argument_checks.cpp - missing arguments, the parameter behind a refusal, device key digits.
#include "argument_checks.hpp"

#include "commands.hpp"

namespace korvane::tool {

std::vector<const Parameter *> missing_parameters(const Call &call) {
    std::vector<const Parameter *> missing;
    for (const Parameter &p : call.operation->parameters)
        if (p.is_refused() && !call.text(p.name)) missing.push_back(&p);
    return missing;
}

std::string missing_message(const Call &call, const std::vector<const Parameter *> &missing) {
    std::string text = std::to_string(missing.size()) + " missing argument" + (missing.size() == 1 ? "" : "s") +
                       " of " + std::string(call.operation->method) + " (the agent refuses a call without them;"
                       " name= gives an empty text):";
    for (const Parameter *p : missing) {
        text += "\n  " + std::string(p->name);
        if (p->refusal != p->name)
            text += "  (the agent's refusal calls it " + std::string(call.operation->absent_code) + "^" +
                    std::string(p->refusal) + ")";
    }
    return text;
}

const Parameter *refused_parameter(const Call &call) {
    for (const Parameter &p : call.operation->parameters)
        if (p.is_refused() && !call.text(p.name)) return &p;
    return nullptr;
}

std::optional<std::string> key_mistake(std::string_view key) {
    const auto wrong = key.find_first_not_of("0123456789abcdefABCDEF");
    if (wrong == std::string_view::npos) return std::nullopt;
    return "a device key is hexadecimal digits; \"" + printable(key) + "\" has \"" +
           printable(key.substr(wrong, 1)) + "\" at position " + std::to_string(wrong + 1);
}

}  // namespace korvane::tool
