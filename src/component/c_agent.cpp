// c_agent.cpp - the agents of korvane.h over the C++ agent: creating and freeing them, their
// options, callbacks, state and persistence, their calls (korvane_invoke and one typed
// function per operation, both through the one invoke of the dispatch interface) and the
// property page. Every function catches what the C++ side could throw.
#include <korvane/korvane.h>

#include "component/c_handles.hpp"
#include "component/c_text.hpp"
#include "operations/operation_macros.hpp"

#include <korvane/agent.hpp>
#include <korvane/component.hpp>
#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>
#include <korvane/status.hpp>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
namespace {

// A call through the dispatch interface, its result text copied out for the host: 0, or the
// dispatch status (out_of_memory also when the copy cannot be made).
std::uint32_t call(korvane_agent &agent, int32_t dispid, std::span<const Variant> args, char **result) noexcept {
    *result = nullptr;
    std::string text;
    if (const std::uint32_t failure = invoke(agent.agent, dispid, args, &text)) return failure;
    if (dispid == dispid_about_box) return 0;
    *result = copy_out(text);
    if (!*result) return status::out_of_memory;
    return status::ok;
}

// The arguments of a call by name, in the row's order: each one given put at its parameter's
// place, a text left out absent, a long left out 0. 0, or the status of what is wrong with
// *problem set to a text naming it (left null should memory run out for it).
std::uint32_t named_arguments(std::string_view method, const korvane_named_arg *args, size_t nargs,
                              std::vector<Variant> &values, char **problem) {
    const auto refuse = [problem](std::uint32_t status, const std::string &text) {
        *problem = copy_out(text);
        return status;
    };
    const Operation *op = find_operation(method);
    if (!op) return refuse(status::unknown_name, "no operation is named " + std::string(method));
    const std::span<const Parameter> parameters = op->parameters;
    values.clear();
    for (const Parameter &p : parameters) values.push_back(p.is_number() ? Variant(std::int32_t{0}) : Variant());
    std::vector<bool> given(parameters.size(), false);
    for (size_t k = 0; k < nargs; ++k) {
        if (!args[k].name) return refuse(status::no_object, "argument " + std::to_string(k) + " has no name");
        const std::string_view name = args[k].name;
        std::size_t i = 0;
        while (i < parameters.size() && parameters[i].name != name) ++i;
        if (i == parameters.size())
            return refuse(status::unknown_name, std::string(op->method) + " has no parameter " + std::string(name));
        if (given[i]) return refuse(status::invalid_argument, std::string(name) + " is given twice");
        given[i] = true;
        const korvane_arg &value = args[k].value;
        if (value.type == KORVANE_ARG_LONG && parameters[i].is_number()) {
            values[i] = Variant(std::int32_t{value.value});
        } else if (value.type == KORVANE_ARG_TEXT && !parameters[i].is_number()) {
            values[i] = Variant(value.text);
        } else {
            return refuse(status::type_mismatch, std::string(name) + (parameters[i].is_number() ? " is a long" : " is a text"));
        }
    }
    return 0;
}

// Hands a dialog to a C presenter as NULL-terminated arrays.
void present(korvane_dialog_presenter presenter, void *user, const Dialog &dialog) {
    std::vector<const char *> lines, buttons;
    for (const std::string &line : dialog.lines) lines.push_back(line.c_str());
    lines.push_back(nullptr);
    for (const std::string &button : dialog.buttons) buttons.push_back(button.c_str());
    buttons.push_back(nullptr);
    presenter(dialog.title.c_str(), lines.data(), buttons.data(), user);
}

}  // namespace
}  // namespace korvane

using namespace korvane;

extern "C" {

// --- Agents --------------------------------------------------------------------------------

korvane_agent *korvane_agent_new(void) { return new_agent(); }

void korvane_agent_free(korvane_agent *agent) { delete agent; }

int32_t korvane_agent_set_option(korvane_agent *agent, const char *name, const char *value) {
    if (!agent || !name || !value) return as_status(status::invalid_argument);
    return agent->agent.set_option(name, value);
}

void korvane_agent_set_progress(korvane_agent *agent, korvane_progress_callback callback,
                                void *user) {
    if (!agent) return;
    try {
        if (callback)
            agent->agent.set_progress([callback, user](std::uint64_t sent, std::uint64_t total) {
                callback(sent, total, user);
            });
        else
            agent->agent.set_progress(nullptr);
    } catch (...) {
        // A small lambda is stored in place; nothing is left half set.
    }
}

void korvane_agent_set_trace(korvane_agent *agent, korvane_trace_callback callback, void *user) {
    if (!agent) return;
    try {
        if (callback)
            agent->agent.set_trace([callback, user](std::string_view kind, std::string_view text) {
                const std::string name(kind);  // zero-terminated for C
                callback(name.c_str(), text.data(), text.size(), user);
            });
        else
            agent->agent.set_trace(nullptr);
    } catch (...) {
    }
}

void korvane_agent_set_dialog_presenter(korvane_agent *agent, korvane_dialog_presenter presenter,
                                        void *user) {
    if (!agent) return;
    try {
        if (presenter)
            agent->agent.set_dialog_presenter(
                [presenter, user](const Dialog &dialog) { present(presenter, user, dialog); });
        else
            agent->agent.set_dialog_presenter(nullptr);
    } catch (...) {
    }
}

int32_t korvane_agent_last_outcome(const korvane_agent *agent) {
    return agent ? static_cast<int32_t>(agent->agent.last_outcome()) : 0;
}

uint32_t korvane_agent_last_status(const korvane_agent *agent) {
    return agent ? agent->agent.last_status() : 0;
}

int32_t korvane_agent_save(const korvane_agent *agent, char **state, size_t *size) {
    if (!agent || !state || !size) return as_status(status::no_object);
    *state = nullptr;
    *size = 0;
    std::string bytes;
    if (const std::uint32_t failure = save_state(agent->agent, bytes)) return as_status(failure);
    *state = copy_out(bytes);
    if (!*state) return as_status(status::out_of_memory);
    *size = bytes.size();
    return 0;
}

int32_t korvane_agent_load(korvane_agent *agent, const char *state, size_t size) {
    if (!agent || (!state && size)) return as_status(status::no_object);
    return as_status(load_state(agent->agent, std::string_view(state ? state : "", size)));
}

// --- Calls -----------------------------------------------------------------------------------

int32_t korvane_invoke(korvane_agent *agent, int32_t dispid, const korvane_arg *args, size_t nargs,
                       char **result) {
    if (!result) return as_status(status::no_object);
    *result = nullptr;
    if (!agent || (!args && nargs)) return as_status(status::no_object);
    try {
        std::vector<Variant> variants;
        variants.reserve(nargs);
        for (size_t i = 0; i < nargs; ++i) {
            switch (args[i].type) {
                case KORVANE_ARG_TEXT: variants.emplace_back(args[i].text); break;
                case KORVANE_ARG_LONG: variants.emplace_back(std::int32_t{args[i].value}); break;
                default: return as_status(status::type_mismatch);
            }
        }
        return as_status(call(*agent, dispid, variants, result));
    } catch (...) {
        return as_status(status::out_of_memory);
    }
}

int32_t korvane_call_named(korvane_agent *agent, const char *method, const korvane_named_arg *args,
                           size_t nargs, char **result) {
    if (!result) return as_status(status::no_object);
    *result = nullptr;
    if (!agent || !method || (!args && nargs)) return as_status(status::no_object);
    try {
        std::vector<Variant> variants;
        const std::uint32_t refused = named_arguments(method, args, nargs, variants, result);
        if (refused) return as_status(refused);
        return as_status(call(*agent, find_operation(std::string_view(method))->dispid, variants, result));
    } catch (...) {
        korvane_string_free(*result);
        *result = nullptr;
        return as_status(status::out_of_memory);
    }
}

// One typed function per operation, its parameter list spelled from the row (c_library.cpp
// checks it against the prototype korvane.h writes out).
#define KV_TEXT_TYPE const char *
#define KV_LONG_TYPE int32_t
#define KORVANE_OPERATION(dispid, Method, fields, ...)                                         \
    char *korvane_##Method(korvane_agent *agent __VA_OPT__(, KV_FOR_EACH(KV_DECLARE, __VA_ARGS__))) { \
        const std::initializer_list<Variant> args{KV_FOR_EACH(KV_NAME, __VA_ARGS__)};          \
        char *result = nullptr;                                                                \
        if (agent) call(*agent, dispid, args, &result);                                        \
        return result;                                                                         \
    }
#include "operations/operations.def"
#undef KV_TEXT_TYPE
#undef KV_LONG_TYPE

void korvane_AboutBox(korvane_agent *agent) {
    if (agent) agent->agent.AboutBox();
}

// --- The property page -------------------------------------------------------------------------

void korvane_property_page_free(korvane_property_page *page) { delete page; }

void korvane_property_page_show(const korvane_property_page *page,
                                korvane_dialog_presenter presenter, void *user) {
    if (!page || !presenter) return;
    try {
        present(presenter, user, property_page_dialog());
    } catch (...) {
    }
}

int32_t korvane_property_page_apply(korvane_property_page *page, korvane_agent *agent) {
    if (!page || !agent) return as_status(status::no_object);
    return as_status(page->page.apply(agent->agent));
}

}  // extern "C"

namespace korvane {
// The agent behind a C handle, for the outbox's C functions (src/outbox/c_outbox.cpp).
Agent *agent_of(korvane_agent *agent) noexcept { return agent ? &agent->agent : nullptr; }
}  // namespace korvane
