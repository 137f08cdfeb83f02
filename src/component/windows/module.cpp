// windows/module.cpp - korvane.dll as an in-process COM server: the module's state, its two
// class objects, and the four entry points DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer and DllUnregisterServer.
#include "component/windows/com_support.hpp"
#include "component/windows/registry_views.hpp"
#include "component/windows/resource.h"
#include "soap/windows/winhttp_transport.hpp"
#include "korvane_h.h"

#include <korvane/component.hpp>

#include <olectl.h>

#include <atomic>
#include <vector>

namespace korvane::com {
namespace {

HINSTANCE g_module = nullptr;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// --- Class objects ------------------------------------------------------------------------------

// One class object per class, living as long as the module; references to it lock the module.
class ClassObject final : public IClassFactory {
public:
    using Create = HRESULT (*)(REFIID, void **);
    constexpr explicit ClassObject(Create create) : create_(create) {}

    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        lock(true);
        return 2;
    }
    STDMETHODIMP_(ULONG) Release() override {
        lock(false);
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown *outer, REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(iid, object);
    }
    STDMETHODIMP LockServer(BOOL on) override {
        lock(on != FALSE);
        return S_OK;
    }

private:
    Create create_;
};

ClassObject g_control_class{&create_control};
ClassObject g_property_page_class{&create_property_page};

// --- Registry -----------------------------------------------------------------------------------

// Writes one value (nullptr: the key's default value); false on failure.
bool set_value(const std::wstring &key, const wchar_t *name, const std::wstring &value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const LONG rc = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

bool make_key(const std::wstring &key) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

// Removes a key with everything below it; a key that is not there is no failure.
bool remove_tree(const std::wstring &key) {
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return false;
    const LONG gone = RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
    return gone == ERROR_SUCCESS || gone == ERROR_FILE_NOT_FOUND;
}

const std::wstring kControlProgId = L"KORVANE.KorvaneCtr3.6";

// The control class: its identifier, type name, module, apartment threading, ProgID, the
// control's status bits, toolbox bitmap, type library and version.
bool register_control(const std::wstring &path) {
    const std::wstring clsid = guid_text(CLSID_Korvane);
    const std::wstring key = L"CLSID\\" + clsid;
    const std::wstring type_name = load_string(IDS_KORVANE);
    wchar_t misc[16];
    wsprintfW(misc, L"%lu", static_cast<unsigned long>(control_misc_status));
    wchar_t bitmap[8];
    wsprintfW(bitmap, L", %d", IDB_KORVANE);
    return set_value(key, nullptr, type_name) && set_value(key + L"\\InprocServer32", nullptr, path) &&
           set_value(key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
           set_value(key + L"\\ProgID", nullptr, kControlProgId) && make_key(key + L"\\Control") &&
           set_value(key + L"\\MiscStatus", nullptr, L"0") && set_value(key + L"\\MiscStatus\\1", nullptr, misc) &&
           set_value(key + L"\\ToolboxBitmap32", nullptr, path + bitmap) &&
           set_value(key + L"\\TypeLib", nullptr, guid_text(LIBID_KORVANELib)) &&
           set_value(key + L"\\Version", nullptr, L"3.6") && set_value(kControlProgId, nullptr, type_name) &&
           set_value(kControlProgId + L"\\CLSID", nullptr, clsid);
}

// The property page class: identifier, type name and module; no ProgID, no threading model.
bool register_property_page(const std::wstring &path) {
    const std::wstring key = L"CLSID\\" + guid_text(CLSID_KorvanePropPage);
    return set_value(key, nullptr, load_string(IDS_KORVANE_PPG)) &&
           set_value(key + L"\\InprocServer32", nullptr, path);
}

SYSKIND own_syskind() { return sizeof(void *) == 8 ? SYS_WIN64 : SYS_WIN32; }

}  // namespace

const CLSID CLSID_KorvanePropPage = {0x11DA1743, 0xB152, 0x491F, {0x9A, 0x75, 0x26, 0xDB, 0x81, 0x5D, 0xBB, 0x2A}};

HINSTANCE module_handle() noexcept { return g_module; }

std::wstring module_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(g_module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

void object_created() noexcept { g_objects.fetch_add(1); }
void object_destroyed() noexcept { g_objects.fetch_sub(1); }
void lock(bool on) noexcept { on ? g_locks.fetch_add(1) : g_locks.fetch_sub(1); }
// WinHTTP calls back into the module until it reports a request closed, even one a call gave
// up on at its deadline.
bool unloadable() noexcept {
    return g_objects.load() == 0 && g_locks.load() == 0 && winhttp_requests_open() == 0;
}

std::wstring load_string(UINT id) {
    const wchar_t *text = nullptr;
    const int n = LoadStringW(g_module, id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 ? std::wstring(text, static_cast<std::size_t>(n)) : std::wstring();
}

std::wstring guid_text(REFGUID guid) {
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

}  // namespace korvane::com

using namespace korvane::com;

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID iid, void **object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid == CLSID_Korvane) return g_control_class.QueryInterface(iid, object);
    if (clsid == CLSID_KorvanePropPage) return g_property_page_class.QueryInterface(iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT __stdcall DllCanUnloadNow(void) { return unloadable() ? S_OK : S_FALSE; }

// 1. the type library from the module's own resources; 2. both classes; SELFREG_E_TYPELIB or
// SELFREG_E_CLASS at the step that fails (the type library stays registered after step 2).
HRESULT __stdcall DllRegisterServer(void) {
    try {
        const std::wstring path = module_path();
        ITypeLib *library = nullptr;
        if (path.empty() || FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library))) return SELFREG_E_TYPELIB;
        const HRESULT registered = RegisterTypeLib(library, const_cast<wchar_t *>(path.c_str()), nullptr);
        library->Release();
        if (FAILED(registered)) return SELFREG_E_TYPELIB;
        if (!register_control(path) || !register_property_page(path)) return SELFREG_E_CLASS;
        return S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

// In the same order: the type library (version 3.6, locale 0), then both classes with the
// control's ProgID. A type library that cannot be removed leaves every class entry in place.
// While the other bitness still registers the control (both DLLs side by side on 64-bit
// Windows), the ProgID, the type library's key and the interfaces stay for it, and only this
// bitness's library path and class keys go; the last of the two to go removes all.
HRESULT __stdcall DllUnregisterServer(void) {
    try {
        const bool other_registered = other_bitness_registers_control();
        if (other_registered) {
            if (!remove_own_type_library_path()) return SELFREG_E_TYPELIB;
        } else {
            if (FAILED(UnRegisterTypeLib(LIBID_KORVANELib, 3, 6, 0, own_syskind()))) return SELFREG_E_TYPELIB;
            remove_type_library_remains();
        }
        bool removed = remove_tree(L"CLSID\\" + guid_text(CLSID_Korvane)) &&
                       remove_tree(L"CLSID\\" + guid_text(CLSID_KorvanePropPage));
        if (!other_registered) removed = remove_tree(kControlProgId) && removed;
        return removed ? S_OK : SELFREG_E_CLASS;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

}  // extern "C"
