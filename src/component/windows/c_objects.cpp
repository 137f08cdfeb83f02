// c_objects.cpp - the C interface's handles (agents, property pages of korvane.h) counted among
// korvane.dll's live objects, so that DllCanUnloadNow keeps the module while a program holds one.
#include "com_support.hpp"
#include "component/module.hpp"

namespace korvane::module {

void object_created() noexcept { com::object_created(); }
void object_destroyed() noexcept { com::object_destroyed(); }

}  // namespace korvane::module
