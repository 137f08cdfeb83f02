// registry_views.hpp - the 32-bit and 64-bit korvane.dll registered side by side on 64-bit
// Windows. Each bitness has its own view of the class keys (CLSID, Interface); the ProgID and
// the type library's key are one for both. While the other bitness still registers the control
// class, unregistering this one removes only what is this bitness's own, so that the other's
// hosts still find the control by its ProgID.
#pragma once

namespace korvane::com {

// Whether the other bitness's view of the registry holds the control class with its module
// (false on 32-bit Windows, which has one view).
bool other_bitness_registers_control();

// Removes this bitness's path of the type library (TypeLib\{...}\3.6\0\win32 or win64, from
// both views, where the system may have written it) and leaves the rest of the library's key to
// the other bitness; false when this bitness has none.
bool remove_own_type_library_path();

// Once no bitness registers the class: removes what is left of the type library's key and the
// dispatch interfaces' keys that name it, in both views.
void remove_type_library_remains();

}  // namespace korvane::com
