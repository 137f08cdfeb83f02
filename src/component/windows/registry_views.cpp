// registry_views.cpp - what unregistration looks at and removes in the two views of the
// registry (registry_views.hpp).
#include "component/windows/registry_views.hpp"

#include "component/windows/com_support.hpp"
#include "korvane_h.h"

#include <string>
#include <vector>

namespace korvane::com {
namespace {

constexpr bool kIs64Bit = sizeof(void *) == 8;

// The flag that opens the other bitness's view, or 0 when there is none: a 32-bit module on
// 32-bit Windows has only its own (and the flag would be ignored there, opening that one).
REGSAM other_view() {
    if (kIs64Bit) return KEY_WOW64_32KEY;
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64 ? KEY_WOW64_64KEY : 0;
}

// Owns an open registry key.
class Key {
public:
    Key(const std::wstring &path, REGSAM access) {
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, access, &handle_) != ERROR_SUCCESS) handle_ = nullptr;
    }
    ~Key() {
        if (handle_) RegCloseKey(handle_);
    }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    HKEY get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    HKEY handle_ = nullptr;
};

std::wstring default_value(const Key &key) {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    if (!key || RegGetValueW(key.get(), nullptr, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return {};
    return buffer;
}

// Removes a key with all below it in the view `view`.
void remove_in_view(const std::wstring &path, REGSAM view) {
    {
        const Key key(path, KEY_ALL_ACCESS | view);
        if (!key) return;
        RegDeleteTreeW(key.get(), nullptr);
    }
    RegDeleteKeyExW(HKEY_CLASSES_ROOT, path.c_str(), view, 0);
}

// This bitness's view and the other's, where there is one: the system may write the type
// library's keys and its interfaces to both.
std::vector<REGSAM> both_views() {
    std::vector<REGSAM> views{0};
    if (const REGSAM other = other_view()) views.push_back(other);
    return views;
}

}  // namespace

bool other_bitness_registers_control() {
    const REGSAM view = other_view();
    if (view == 0) return false;
    const Key server(L"CLSID\\" + guid_text(CLSID_Korvane) + L"\\InprocServer32", KEY_READ | view);
    return !default_value(server).empty();
}

bool remove_own_type_library_path() {
    const std::wstring path =
        L"TypeLib\\" + guid_text(LIBID_KORVANELib) + (kIs64Bit ? L"\\3.6\\0\\win64" : L"\\3.6\\0\\win32");
    {
        const Key key(path, KEY_READ);
        if (!key) return false;
    }
    for (const REGSAM view : both_views()) RegDeleteKeyExW(HKEY_CLASSES_ROOT, path.c_str(), view, 0);
    const Key gone(path, KEY_READ);
    return !gone;
}

void remove_type_library_remains() {
    const std::wstring library = guid_text(LIBID_KORVANELib);
    for (const REGSAM view : both_views()) {
        remove_in_view(L"TypeLib\\" + library + L"\\3.6", view);
        // The library's key, once no other version is under it (a key with subkeys stays).
        RegDeleteKeyExW(HKEY_CLASSES_ROOT, (L"TypeLib\\" + library).c_str(), view, 0);
        for (const IID *iid : {&DIID__DKorvane, &DIID__DKorvaneEvents}) {
            const std::wstring path = L"Interface\\" + guid_text(*iid);
            bool ours = false;
            {
                const Key type_library(path + L"\\TypeLib", KEY_READ | view);
                ours = type_library && _wcsicmp(default_value(type_library).c_str(), library.c_str()) == 0;
            }
            if (ours) remove_in_view(path, view);
        }
    }
}

}  // namespace korvane::com
