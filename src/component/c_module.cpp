// c_module.cpp - the module's entry points for hosts that load it as a component: the
// registry folder, ProgIDs, registration, and the two C class objects DllGetClassObject hands
// out. Every function catches what the C++ side could throw.
#include <korvane/korvane.h>

#include "component/c_handles.hpp"
#include "component/module.hpp"

#include <korvane/component.hpp>
#include <korvane/status.hpp>

#include <atomic>
#include <cstring>
#include <optional>

namespace korvane {
namespace {

// --- The C class objects -------------------------------------------------------------------

struct CClassObject {
    korvane_class_object base;  // first, so a korvane_class_object * is a CClassObject *
    const Guid *class_id;
    std::atomic<std::uint32_t> references;
};

CClassObject *self_of(korvane_class_object *object) noexcept {
    return reinterpret_cast<CClassObject *>(object);
}

// The class objects live as long as the module; a reference a host holds keeps it loaded.
std::uint32_t class_add_ref(korvane_class_object *object) {
    module::lock();
    return self_of(object)->references.fetch_add(1) + 1;
}

std::uint32_t class_release(korvane_class_object *object) {
    module::unlock();
    return self_of(object)->references.fetch_sub(1) - 1;
}

int32_t class_create_instance(korvane_class_object *object, void **out) {
    if (!out) return as_status(status::no_object);
    *out = nullptr;
    if (*self_of(object)->class_id == control_class_id) {
        *out = new_agent();
    } else {
        try {
            *out = new korvane_property_page;
        } catch (...) {
        }
    }
    return *out ? 0 : as_status(status::out_of_memory);
}

int32_t class_lock_server(korvane_class_object *object, int32_t lock) {
    class_object(*self_of(object)->class_id)->lock_server(lock != 0);
    return 0;
}

constexpr korvane_class_object_vtbl kClassObjectVtbl = {&class_add_ref, &class_release,
                                                        &class_create_instance, &class_lock_server};

CClassObject control_class_object{{&kClassObjectVtbl}, &control_class_id, {0}};
CClassObject property_page_class_object{{&kClassObjectVtbl}, &property_page_class_id, {0}};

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

// --- The module ----------------------------------------------------------------------------------

int32_t korvane_set_registry(const char *dir) {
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
    CClassObject *object = wanted == control_class_id         ? &control_class_object
                           : wanted == property_page_class_id ? &property_page_class_object
                                                              : nullptr;
    if (!object) return as_status(status::class_not_available);
    const Guid interface = guid_of(*iid);
    if (interface != kClassFactoryInterface && interface != kUnknownInterface)
        return as_status(status::no_interface);
    class_add_ref(&object->base);
    *out = &object->base;
    return 0;
}

int32_t DllCanUnloadNow(void) { return as_status(can_unload_now()); }

}  // extern "C"
