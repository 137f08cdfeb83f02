// com_support.hpp - what the COM layer of korvane.dll shares: the module's handle and its
// count of live objects and locks, texts between wide strings and the ANSI code page, and the
// objects the class objects create.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <string>
#include <string_view>

namespace korvane::com {

// --- The module ---------------------------------------------------------------------------------

HINSTANCE module_handle() noexcept;
std::wstring module_path();  // the full path of korvane.dll
// An object of the module came into being or went away; a host locked or unlocked it.
void object_created() noexcept;
void object_destroyed() noexcept;
void lock(bool on) noexcept;
bool unloadable() noexcept;  // no live object, no lock and no WinHTTP request open

// A string resource of the module ("" when it has none).
std::wstring load_string(UINT id);
// "{XXXXXXXX-...}" for a GUID.
std::wstring guid_text(REFGUID guid);

// --- Texts --------------------------------------------------------------------------------------

// A wide string as 8-bit text in the host's ANSI code page; a character the code page lacks
// becomes its default character, as the system's conversion makes it.
std::string to_ansi(const wchar_t *text, std::size_t length);
// 8-bit text in the ANSI code page as a new BSTR (null when memory runs out).
BSTR ansi_to_bstr(std::string_view text);
// The iconv-style name of the ANSI code page, for the agent's "code_page" option.
std::string ansi_code_page_name();
std::string to_utf8(const wchar_t *text, std::size_t length);

// The property page's class identifier (the control's is CLSID_Korvane of the type library).
extern const CLSID CLSID_KorvanePropPage;

// --- Objects the class objects make ------------------------------------------------------------

// A new agent object (CKorvaneCtrl), or a property page; S_OK or E_OUTOFMEMORY / E_NOINTERFACE.
HRESULT create_control(REFIID iid, void **object);
HRESULT create_property_page(REFIID iid, void **object);

}  // namespace korvane::com
