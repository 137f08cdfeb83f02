// class_objects.cpp - the module's two class objects (the control's and the property page's),
// the objects they create and count, and the road a host takes from a ProgID to an agent.
#include "component/module.hpp"

#include <korvane/component.hpp>
#include <korvane/status.hpp>

#include <filesystem>

namespace korvane {
namespace {

// Both class objects are constants with static storage, so class_object can hand out their
// addresses and no caller has to release them.
constexpr ClassObject kControl{control_class_id, control_progid, control_type_name};
constexpr ClassObject kPropertyPage{property_page_class_id, property_page_progid,
                                    property_page_type_name};

}  // namespace

// The count drops after the delete, so the module does not report itself unloadable while the
// destructor is still running. An agent that ends here must have been counted by object_created,
// or the count would go wrong.
void ObjectDeleter::operator()(Agent *agent) const noexcept {
    delete agent;
    module::object_destroyed();
}

void ObjectDeleter::operator()(PropertyPage *page) const noexcept {
    delete page;
    module::object_destroyed();
}

// Returns null both for a class object of another class and for a failed construction;
// create_registered_agent tells the two apart by the class identifier.
AgentPtr ClassObject::create_agent() const noexcept {
    if (class_id_ != control_class_id) return nullptr;
    try {
        AgentPtr agent(new Agent);
        // Counted after the constructor has succeeded, so one that throws leaves the count as it
        // was.
        module::object_created();
        return agent;
    } catch (...) {
        return nullptr;
    }
}

PropertyPagePtr ClassObject::create_property_page() const noexcept {
    if (class_id_ != property_page_class_id) return nullptr;
    try {
        PropertyPagePtr page(new PropertyPage);
        module::object_created();
        return page;
    } catch (...) {
        return nullptr;
    }
}

// Locks add up: two calls with true need two with false. The count belongs to the module, so it
// makes no difference which class object is used.
void ClassObject::lock_server(bool lock) const noexcept {
    if (lock)
        module::lock();
    else
        module::unlock();
}

const ClassObject *class_object(const Guid &class_id) noexcept {
    if (class_id == kControl.class_id()) return &kControl;
    if (class_id == kPropertyPage.class_id()) return &kPropertyPage;
    return nullptr;
}

// Goes from ProgID to class identifier, class entry, module check and class object, and stops at
// the first step that fails with that step's status.
AgentPtr create_registered_agent(const std::string &registry_dir, std::string_view progid,
                                 std::uint32_t *status) noexcept {
    // Gives the steps below somewhere to write when the caller passes no status.
    std::uint32_t ignored = 0;
    std::uint32_t &why = status ? *status : ignored;
    try {
        const std::optional<Guid> class_id = class_id_from_progid(registry_dir, progid);
        if (!class_id) {
            why = status::bad_class_string;
            return nullptr;
        }
        const std::optional<RegisteredClass> entry = find_class(registry_dir, *class_id);
        if (!entry) {
            why = status::class_not_registered;
            return nullptr;
        }
        // Objects are made in-process only, by the module that holds this code.
        std::error_code error;
        const std::string own = module::own_path();
        // equivalent compares the files, not the spelling of the paths, so a symbolic link to this
        // module passes. A file that does not exist sets error and is refused.
        if (own.empty() || entry->module.empty() ||
            !std::filesystem::equivalent(entry->module, own, error) || error) {
            why = status::module_not_found;
            return nullptr;
        }
        const ClassObject *factory = class_object(*class_id);
        if (!factory) {
            why = status::class_not_available;
            return nullptr;
        }
        AgentPtr agent = factory->create_agent();
        // A null agent from the control's class object means construction failed. From the
        // property page's, reached when a ProgID entry names that class, it means the class makes
        // no agents.
        why = agent ? status::ok
                    : (factory->class_id() == control_class_id ? status::out_of_memory
                                                               : status::no_interface);
        return agent;
    } catch (...) {
        why = status::out_of_memory;
        return nullptr;
    }
}

}  // namespace korvane
