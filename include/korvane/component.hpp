// korvane/component.hpp - the agent as a loadable component: its fixed identifiers, its
// registration in a registry of plain files, the class objects that create agents, the
// persistent state, and the content of the about box and the property page.
//
// The registry is a folder the caller names, one small "key=value" text file per entry:
//   TypeLib/{library id}/3.6      the type library KORVANELib 3.6
//   CLSID/{class id}              a class: type name, module, threading model, ...
//   ProgID/<ProgID>               the class identifier registered under a ProgID
// Identifiers are written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
//
// Nothing here throws; failures come back as statuses (korvane/status.hpp).
#pragma once

#include <korvane/agent.hpp>
#include <korvane/korvane.h>
#include <korvane/status.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// --- Types -----------------------------------------------------------------------------------

// A class, interface or library identifier.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    friend bool operator==(const Guid &, const Guid &) = default;
};

std::string to_string(const Guid &guid);                     // "{F9133207-EC8F-...}"
std::optional<Guid> parse_guid(std::string_view text) noexcept;  // with or without braces

// The component's fixed identifiers and registration values.
inline constexpr Guid control_class_id = KORVANE_CLSID_CONTROL;
inline constexpr Guid property_page_class_id = KORVANE_CLSID_PROPERTY_PAGE;
inline constexpr Guid type_library_id = KORVANE_LIBID;
inline constexpr Guid dispatch_interface_id = KORVANE_IID_DISPATCH;
inline constexpr Guid event_interface_id = KORVANE_IID_EVENTS;
inline constexpr std::string_view control_progid = "KORVANE.KorvaneCtr3.6";
inline constexpr std::string_view property_page_progid = "KORVANE.KorvanePropPage.1";
inline constexpr std::string_view control_type_name = "Korvane Control";
inline constexpr std::string_view property_page_type_name = "Korvane Property Page";
inline constexpr std::string_view type_library_name = "KORVANELib";
inline constexpr std::string_view type_library_version = "3.6";
inline constexpr std::uint32_t control_misc_status = 0x00020191;  // OLEMISC_ bits of the control
inline constexpr std::uint32_t persistence_version = 0x00030006;  // major 3 high, minor 6 low

// --- Registration --------------------------------------------------------------------------

// Registers the type library, then the control class (with its ProgID) and the property page
// class (without one) in the registry folder, creating it as needed. The module recorded is
// `module_path`, or when it is empty the file that holds this code (the shared library, or
// the program that links the library statically). Returns 0, status::selfreg_typelib when
// the type library cannot be written (no class entry is touched) or status::selfreg_class
// when a class entry cannot be written (the type library stays registered).
std::uint32_t register_server(const std::string &registry_dir, const std::string &module_path = {});
// Removes them in the same order: status::selfreg_typelib when the type library is not
// registered or cannot be removed (no class entry is touched), status::selfreg_class when a
// class entry cannot be removed. Class entries that are already gone are not a failure.
std::uint32_t unregister_server(const std::string &registry_dir);

// What a host reads back from the registry.
struct RegisteredClass {
    Guid class_id;
    std::string type_name;
    std::string progid;           // "" when none is registered (the property page)
    std::string module;           // absolute path of the file that serves the class
    std::string threading_model;  // "Apartment" for the control, "" for the property page
    std::uint32_t misc_status = 0;
    std::optional<Guid> type_library;
    std::string type_library_version;
    bool control = false;         // registered as a control (toolbox bitmap, type library)
};
struct RegisteredTypeLibrary {
    Guid library_id;
    std::string name, version, help_file, help_string, module;
    std::uint32_t locale = 0;
    bool control = false;
};

std::optional<Guid> class_id_from_progid(const std::string &registry_dir, std::string_view progid);
std::optional<RegisteredClass> find_class(const std::string &registry_dir, const Guid &class_id);
std::optional<RegisteredTypeLibrary> find_type_library(const std::string &registry_dir,
                                                       const Guid &library_id,
                                                       std::string_view version);

// --- Class objects and the live-object count --------------------------------------------------

class PropertyPage;

// Frees an object made by a class object and takes it off the module's count.
struct ObjectDeleter {
    void operator()(Agent *agent) const noexcept;
    void operator()(PropertyPage *page) const noexcept;
};
using AgentPtr = std::unique_ptr<Agent, ObjectDeleter>;
using PropertyPagePtr = std::unique_ptr<PropertyPage, ObjectDeleter>;

// The control's one property page: tab "General", a placeholder sentence, no property.
class PropertyPage {
public:
    // Shows the page through a presenter; returns when it returns. Nothing without one.
    void show(const DialogPresenter &presenter) const noexcept;
    // Applies the page to an agent: 0, and nothing in the agent changes.
    std::uint32_t apply(Agent &agent) noexcept;
};

// One class object (factory) of the module: the control's or the property page's.
class ClassObject {
public:
    const Guid &class_id() const noexcept { return class_id_; }
    std::string_view progid() const noexcept { return progid_; }
    std::string_view type_name() const noexcept { return type_name_; }

    // A new agent (control class) or property page (property page class), counted as live
    // until it is freed; null for the other class, or when memory is exhausted.
    AgentPtr create_agent() const noexcept;
    PropertyPagePtr create_property_page() const noexcept;
    // Keeps the module from being unloaded while locked (calls nest).
    void lock_server(bool lock) const noexcept;

    constexpr ClassObject(Guid class_id, std::string_view progid, std::string_view type_name)
        : class_id_(class_id), progid_(progid), type_name_(type_name) {}

private:
    Guid class_id_;
    std::string_view progid_;
    std::string_view type_name_;
};

// The module's class object for a class identifier, or null (what DllGetClassObject finds).
const ClassObject *class_object(const Guid &class_id) noexcept;

// The whole road a host takes: ProgID -> class identifier -> registered module -> class object
// -> agent. The module must be the one holding this code (in-process creation); otherwise,
// or when the ProgID or class is not registered, the result is null and *status says why
// (status::bad_class_string, status::class_not_registered, status::module_not_found).
AgentPtr create_registered_agent(const std::string &registry_dir, std::string_view progid,
                                 std::uint32_t *status = nullptr) noexcept;

// Whether the module may be unloaded: no live object (agents made by class objects or by
// korvane_agent_new, property pages) and no lock. 0 (yes) or status::s_false (no).
std::uint32_t can_unload_now() noexcept;

// --- Persistence ------------------------------------------------------------------------------

// The persistent state of an agent: the version stamp persistence_version, then the control
// framework's own state (none). The session id and the endpoint URL are never part of it.
// Layout: version (4 bytes, little-endian), length of the framework's state (4 bytes,
// little-endian), that many bytes.
std::uint32_t save_state(const Agent &agent, std::string &state) noexcept;
// Accepts a state saved under any version (converted to this one) and restores nothing of
// the agent's own. 0, or status::invalid_data when `state` is not a state. The version read
// is stored in *version when it is not null.
std::uint32_t load_state(Agent &agent, std::string_view state,
                         std::uint32_t *version = nullptr) noexcept;

// --- Dialogs ----------------------------------------------------------------------------------

// The about box: "About Korvane Control", "Korvane Control, Version 3.6.2", a notice, "OK".
Dialog about_box_dialog();
// The property page: tab caption "General", one placeholder sentence, the frame's buttons.
Dialog property_page_dialog();

}  // namespace korvane
