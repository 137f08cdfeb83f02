// c_abi.cpp - the C interface of korvane/korvane.h over the C++ agent: handles, invoke and
// the typed functions spelled from korvane/operations.def (both through the one invoke of the
// dispatch interface), and the module's entry points with its two C class objects. Every
// function catches what the C++ side could throw.
#include <korvane/korvane.h>

#include "component/module.hpp"
#include "operations/operation_macros.hpp"

#include <korvane/agent.hpp>
#include <korvane/component.hpp>
#include <korvane/dispatch.hpp>
#include <korvane/status.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Counts a handle among the module's live objects for as long as it exists.
struct LiveObject {
    LiveObject() { korvane::module::object_created(); }
    ~LiveObject() { korvane::module::object_destroyed(); }
    LiveObject(const LiveObject &) = delete;
    LiveObject &operator=(const LiveObject &) = delete;
};

// The handles: the C++ objects, counted among the module's live objects.
struct korvane_agent {
    // Declared before the agent, so it is built first and destroyed last: the count covers the
    // agent's whole life, and is taken back if the agent's constructor throws.
    LiveObject live;
    korvane::Agent agent;
};

struct korvane_property_page {
    LiveObject live;
    korvane::PropertyPage page;
};

namespace korvane {
namespace {

// The bits stay as they are, so a status of 0x80000000 or more comes out negative.
int32_t as_status(std::uint32_t status) noexcept { return static_cast<int32_t>(status); }

// A result text copied into memory the host frees with korvane_string_free.
char *copy_out(std::string_view text) noexcept {
    // The extra byte holds the closing zero. It also makes an empty text a real one-byte block, so
    // a null return means that memory ran out, not that the text was empty.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A call through the dispatch interface, its result text copied out for the host: 0, or the
// dispatch status (out_of_memory also when the copy cannot be made).
std::uint32_t call(korvane_agent &agent, int32_t dispid, std::span<const Variant> args, char **result) noexcept {
    *result = nullptr;
    std::string text;
    // On failure *result is still null, so the host has nothing to free.
    if (const std::uint32_t failure = invoke(agent.agent, dispid, args, &text)) return failure;
    // The about box yields no text; without this line its caller would get an empty string that
    // has to be freed.
    if (dispid == dispid_about_box) return 0;
    *result = copy_out(text);
    // The operation has already run by now, so this status means a lost result text, not a call
    // that did nothing.
    if (!*result) return status::out_of_memory;
    return status::ok;
}

// Serves both korvane_agent_new and class_create_instance, so an agent from either is freed with
// korvane_agent_free. Whatever the constructor throws becomes null.
korvane_agent *new_agent() noexcept {
    try {
        return new korvane_agent;
    } catch (...) {
        return nullptr;
    }
}

// Hands a dialog to a C presenter as NULL-terminated arrays.
void present(korvane_dialog_presenter presenter, void *user, const Dialog &dialog) {
    // Both arrays borrow the dialog's strings and die with this call, so a presenter that needs
    // the texts later must copy them. Two lines make an array of three pointers, the last one
    // null.
    std::vector<const char *> lines, buttons;
    for (const std::string &line : dialog.lines) lines.push_back(line.c_str());
    lines.push_back(nullptr);
    for (const std::string &button : dialog.buttons) buttons.push_back(button.c_str());
    buttons.push_back(nullptr);
    presenter(dialog.title.c_str(), lines.data(), buttons.data(), user);
}

// --- The C class objects -------------------------------------------------------------------

struct CClassObject {
    korvane_class_object base;  // first, so a korvane_class_object * is a CClassObject *
    // Decides which kind of handle class_create_instance makes and which C++ class object
    // class_lock_server addresses.
    const Guid *class_id;
    // Kept to be reported to the host: nothing is freed when it falls to 0, since both class
    // objects are statics.
    std::atomic<std::uint32_t> references;
};

CClassObject *self_of(korvane_class_object *object) noexcept {
    return reinterpret_cast<CClassObject *>(object);
}

// The class objects live as long as the module; a reference a host holds keeps it loaded.
std::uint32_t class_add_ref(korvane_class_object *object) {
    module::lock();
    // fetch_add gives the count before the change, so the first reference reads 0 and returns 1.
    return self_of(object)->references.fetch_add(1) + 1;
}

// Must be paired with an earlier class_add_ref, as each call gives back one module lock and one
// reference. One release too many would wrap the unsigned count from 0 to 4294967295.
std::uint32_t class_release(korvane_class_object *object) {
    module::unlock();
    return self_of(object)->references.fetch_sub(1) - 1;
}

int32_t class_create_instance(korvane_class_object *object, void **out) {
    if (!out) return as_status(status::no_object);
    *out = nullptr;
    // There are just two class objects, so an id other than the control's is the property page's.
    if (*self_of(object)->class_id == control_class_id) {
        *out = new_agent();
    } else {
        try {
            *out = new korvane_property_page;
        } catch (...) {
        }
    }
    // The pointer goes out untyped: the host has to free it with the function for the class it
    // asked for, korvane_agent_free or korvane_property_page_free.
    return *out ? 0 : as_status(status::out_of_memory);
}

int32_t class_lock_server(korvane_class_object *object, int32_t lock) {
    // The lock goes to the C++ class object with the same id and leaves `references` alone, so it
    // does not alter the counts that class_add_ref and class_release return.
    class_object(*self_of(object)->class_id)->lock_server(lock != 0);
    return 0;
}

// Filled by position, so the order here must follow the order of the fields in korvane.h.
constexpr korvane_class_object_vtbl kClassObjectVtbl = {&class_add_ref, &class_release,
                                                        &class_create_instance, &class_lock_server};

// The count starts at 0; DllGetClassObject adds the reference that it hands to the host.
CClassObject control_class_object{{&kClassObjectVtbl}, &control_class_id, {0}};
CClassObject property_page_class_object{{&kClassObjectVtbl}, &property_page_class_id, {0}};

// Copies field by field because the C and C++ structs are separate types; c_guid_of is the way
// back.
Guid guid_of(const korvane_guid &g) noexcept {
    Guid out;
    out.data1 = g.data1;
    out.data2 = g.data2;
    out.data3 = g.data3;
    std::memcpy(out.data4, g.data4, sizeof out.data4);
    return out;
}

korvane_guid c_guid_of(const Guid &g) noexcept {
    korvane_guid out;
    out.data1 = g.data1;
    out.data2 = g.data2;
    out.data3 = g.data3;
    std::memcpy(out.data4, g.data4, sizeof out.data4);
    return out;
}

constexpr Guid kClassFactoryInterface = KORVANE_IID_CLASS_FACTORY;
constexpr Guid kUnknownInterface = KORVANE_IID_UNKNOWN;

}  // namespace
}  // namespace korvane

using namespace korvane;

extern "C" {

// --- Agents --------------------------------------------------------------------------------

korvane_agent *korvane_agent_new(void) { return new_agent(); }

// A null agent is allowed, as delete ignores it.
void korvane_agent_free(korvane_agent *agent) { delete agent; }

int32_t korvane_agent_set_option(korvane_agent *agent, const char *name, const char *value) {
    if (!agent || !name || !value) return as_status(status::invalid_argument);
    return agent->agent.set_option(name, value);
}

void korvane_agent_set_progress(korvane_agent *agent, korvane_progress_callback callback,
                                void *user) {
    if (!agent) return;
    try {
        // A null callback removes the one set before. `user` is kept as a bare pointer, so what it
        // points to must outlive the callback's use by the agent.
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
                // The text, by contrast, goes out with its length and need not end in a zero, so
                // the callback must not treat it as a C string. The name is gone once the callback
                // returns.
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
    // A null agent gives 0, which the caller cannot tell from an outcome whose value is 0.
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
    // State and size are already null and 0 here, and the size is set after the copy succeeds, so
    // a failure leaves the host with nothing to free or read.
    if (const std::uint32_t failure = save_state(agent->agent, bytes)) return as_status(failure);
    *state = copy_out(bytes);
    if (!*state) return as_status(status::out_of_memory);
    *size = bytes.size();
    // The size leaves out the closing zero: a state of 10 bytes takes a block of 11 and reports
    // 10. The host frees the block with korvane_string_free.
    return 0;
}

int32_t korvane_agent_load(korvane_agent *agent, const char *state, size_t size) {
    // A null state with size 0 passes as an empty state; a null state with a size is refused
    // before anything is read.
    if (!agent || (!state && size)) return as_status(status::no_object);
    return as_status(load_state(agent->agent, std::string_view(state ? state : "", size)));
}

// Pairs with the malloc in copy_out. A host should not call its own free instead, since it may be
// linked to another C runtime with a separate heap.
void korvane_string_free(char *text) { std::free(text); }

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

// One typed function per operation, its parameter list spelled from the row.
#define KV_TEXT_TYPE const char *
#define KV_LONG_TYPE int32_t
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, reply, \
                          ...)                                                                    \
    char *korvane_##Method(korvane_agent *agent, KV_FOR_EACH(KV_DECLARE, __VA_ARGS__)) {          \
        const Variant args[] = {KV_FOR_EACH(KV_NAME, __VA_ARGS__)};                               \
        char *result = nullptr;                                                                   \
        if (agent) call(*agent, dispid, args, &result);                                           \
        return result;                                                                            \
    }
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule, reply) \
    char *korvane_##Method(korvane_agent *agent) {                                                 \
        char *result = nullptr;                                                                    \
        if (agent) call(*agent, dispid, {}, &result);                                              \
        return result;                                                                             \
    }
#include <korvane/operations.def>
#include <korvane/operations_end.def>

void korvane_AboutBox(korvane_agent *agent) {
    // Goes straight to the agent rather than through the dispatch call, as there is no result to
    // copy; AboutBox itself catches what the presenter throws.
    if (agent) agent->agent.AboutBox();
}

// --- The property page -------------------------------------------------------------------------

void korvane_property_page_free(korvane_property_page *page) { delete page; }

void korvane_property_page_show(const korvane_property_page *page,
                                korvane_dialog_presenter presenter, void *user) {
    if (!page || !presenter) return;
    try {
        // The dialog does not depend on the page, which is just checked for null.
        present(presenter, user, property_page_dialog());
    } catch (...) {
    }
}

int32_t korvane_property_page_apply(korvane_property_page *page, korvane_agent *agent) {
    if (!page || !agent) return as_status(status::no_object);
    return as_status(page->page.apply(agent->agent));
}

// --- The module ----------------------------------------------------------------------------------

int32_t korvane_set_registry(const char *dir) {
    // An empty folder name is refused like a null one.
    if (!dir || !*dir) return as_status(status::invalid_argument);
    try {
        module::set_registry(dir);
        return 0;
    } catch (...) {
        return as_status(status::out_of_memory);
    }
}

int32_t korvane_clsid_from_progid(const char *progid, korvane_guid *clsid) {
    if (!progid || !clsid) return as_status(status::no_object);
    try {
        const std::optional<Guid> found = class_id_from_progid(module::registry(), progid);
        // *clsid is written on success alone; an unknown name leaves the host's value as it was.
        if (!found) return as_status(status::bad_class_string);
        *clsid = c_guid_of(*found);
        return 0;
    } catch (...) {
        return as_status(status::out_of_memory);
    }
}

int32_t DllRegisterServer(void) {
    try {
        return as_status(register_server(module::registry()));
    } catch (...) {
        return as_status(status::selfreg_typelib);
    }
}

int32_t DllUnregisterServer(void) {
    try {
        return as_status(unregister_server(module::registry()));
    } catch (...) {
        return as_status(status::selfreg_typelib);
    }
}

int32_t DllGetClassObject(const korvane_guid *clsid, const korvane_guid *iid, void **out) {
    if (!out) return as_status(status::no_object);
    *out = nullptr;
    if (!clsid || !iid) return as_status(status::no_object);
    const Guid wanted = guid_of(*clsid);
    // Compared by value, so the host may pass its own copy of the id. A class other than these two
    // ends in class_not_available.
    CClassObject *object = wanted == control_class_id         ? &control_class_object
                           : wanted == property_page_class_id ? &property_page_class_object
                                                              : nullptr;
    if (!object) return as_status(status::class_not_available);
    const Guid interface = guid_of(*iid);
    // Both interfaces are answered with the same pointer, because the one function table serves
    // for either.
    if (interface != kClassFactoryInterface && interface != kUnknownInterface)
        return as_status(status::no_interface);
    // This reference belongs to the host, which must give it back through the table's release
    // function; until then it also holds a module lock.
    class_add_ref(&object->base);
    *out = &object->base;
    return 0;
}

int32_t DllCanUnloadNow(void) { return as_status(can_unload_now()); }

}  // extern "C"

namespace korvane {
// The agent behind a C handle, for the outbox's C functions (src/outbox/c_outbox.cpp).
Agent *agent_of(korvane_agent *agent) noexcept { return agent ? &agent->agent : nullptr; }
}  // namespace korvane
