// module.hpp - the module's count of live objects and locks, behind DllCanUnloadNow, and the
// registry folder the C entry points register in.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::module {

// An object of the module (an agent made by a class object or korvane_agent_new, a property
// page) came into being or went away.
void object_created() noexcept;
void object_destroyed() noexcept;
// A host locked or unlocked the module (a lock on a class object, a reference to one).
void lock() noexcept;
void unlock() noexcept;
// No live object and no lock.
bool unloadable() noexcept;

// The path of the file that holds this code: the shared library, or the program that links
// the library statically. "" when the system cannot tell.
std::string own_path();

// The registry folder named through korvane_set_registry ("" : none yet).
void set_registry(std::string dir);
std::string registry();

}  // namespace korvane::module
