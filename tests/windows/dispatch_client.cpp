// dispatch_client.cpp - a C++ host of korvane.dll, late-bound through IDispatch as a Windows
// program uses the control, run under Wine by scripts/windows-ci.sh:
//   korvane_client.exe registered DEVICE KEY [BAD_SESSION_KEY]
//                                                the registry, the type library, a session; the
//                                                agent's own messages as this host reads them
//                                                (BAD_SESSION_KEY: a service whose login reply
//                                                carries a session id that is not all digits)
//   korvane_client.exe unregistered              nothing of the component is left
// Checks what a registered component shows a host (ProgIDs, class values, the type library's
// DISPIDs and parameters against the published method table), argument coercion, refusals and
// misuse of the dispatch interface, persistence, the property page and the module's unload
// answer. Prints one line per check and closes with "N passed, N failed".
#include "korvane_h.h"
#include "method_table.hpp"

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both tallies are raised by check() alone. wmain prints them at the end and derives the exit
// status from `failed`, so a failed check need not stop the run.
int passed = 0;
int failed = 0;

// The first call only measures. Its count includes the terminating null, so L"ab" gives n = 3 and
// a string of 2; the second call's null lands on the string's own terminator. A null pointer
// becomes "(null)", which lets a missing BSTR fail a comparison instead of crashing.
std::string narrow(const wchar_t *text) {
    if (!text) return "(null)";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The reverse of narrow, with the same measuring call; here n counts UTF-16 units.
std::wstring widen(const std::string &text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

std::string hex(HRESULT hr) {
    char text[16];
    // Ten characters and the null fit easily. The cast matters because HRESULT is signed and %lX
    // expects an unsigned value.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Every result goes through here. The flush after each line keeps the results so far on record if
// a later call brings the process down.
void check(const std::string &what, bool ok, const std::string &detail = {}) {
    (ok ? passed : failed)++;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
}

// A value of the registry under HKEY_CLASSES_ROOT; nullopt-like "\x01" when absent.
const std::string kAbsent = "\x01(absent)";
// A null `name` reads the key's default value. Only string values are accepted: one of another
// type, or one too long for the buffer, comes back as kAbsent just like a missing one.
std::string reg_value(const std::wstring &key, const wchar_t *name = nullptr) {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return kAbsent;
    return narrow(buffer);
}
// Opens the key for reading and closes it at once; a key without any value still counts as
// existing.
bool reg_key_exists(const std::wstring &key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

std::wstring guid_text(REFGUID guid) {
    // The text is 38 characters with its braces, 39 with the null. The braces stay because
    // registry keys under CLSID are spelled with them.
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

const CLSID kPropertyPageClass = {0x11DA1743, 0xB152, 0x491F, {0x9A, 0x75, 0x26, 0xDB, 0x81, 0x5D, 0xBB, 0x2A}};

// Splits at white space; an empty text gives no words, which stands for a method without
// parameters.
std::vector<std::string> split(const char *text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The second letter decides: lFlux is a long, while lpszDriveWayId, with a small p after the l, is
// a text.
bool is_long_name(const std::string &name) { return name.size() > 1 && name[0] == 'l' && name[1] >= 'A' && name[1] <= 'Z'; }

// --- Variants ------------------------------------------------------------------------------------

VARIANT text(const std::wstring &value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // Allocated by length, so even L"" gives a real BSTR of length 0, unlike the null pointer
    // null_text() makes. invoke() frees it.
    v.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    return v;
}
VARIANT null_text() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = nullptr;
    return v;
}
VARIANT i4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
// Makes an integer of a type the methods do not declare, so that passing it puts the coercion to
// the test.
VARIANT i2(SHORT value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

struct Call {
    HRESULT hr;
    // Stays empty when the call returned no text or a null BSTR.
    std::wstring result;
    UINT arg_error;
};

// Calls by DISPID with the arguments in parameter order (DISPPARAMS wants them reversed).
Call invoke(IDispatch *object, DISPID dispid, std::vector<VARIANT> args, WORD flags = DISPATCH_METHOD,
            std::vector<DISPID> named = {}) {
    // The copy is shallow: both vectors refer to the same BSTRs, and only `args` is cleared below.
    // Passing {device, key} makes rgvarg {key, device}.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    if (!named.empty()) reversed = args;  // named arguments are given in rgvarg's order as they are
    DISPPARAMS params{reversed.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(reversed.size()),
                      static_cast<UINT>(named.size())};
    VARIANT result;
    VariantInit(&result);
    // A value no call here has as an argument index, so an index that Invoke never set can be told
    // from index 0.
    UINT arg_error = 0xFFFF;
    // Braced initializers are evaluated from left to right, so arg_error is read only after Invoke
    // may have written it.
    Call call{object->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, nullptr, &arg_error),
              {}, arg_error};
    // Copied before VariantClear frees the BSTR.
    if (result.vt == VT_BSTR && result.bstrVal) call.result = result.bstrVal;
    VariantClear(&result);
    // The arguments are used up by the call, so callers build fresh ones each time. For a variant
    // by reference only the reference is dropped, not what it points to.
    for (VARIANT &v : args) VariantClear(&v);
    return call;
}

// --- The registry and the type library ------------------------------------------------------------

void check_registration() {
    const std::wstring control = L"CLSID\\" + guid_text(CLSID_Korvane);
    const std::wstring page = L"CLSID\\" + guid_text(kPropertyPageClass);
    CLSID found{};
    const HRESULT progid = CLSIDFromProgID(L"KORVANE.KorvaneCtr3.6", &found);
    check("ProgID KORVANE.KorvaneCtr3.6 names the control's class", SUCCEEDED(progid) && found == CLSID_Korvane,
          narrow(guid_text(found).c_str()));
    check("control type name", reg_value(control) == "Korvane Control", reg_value(control));
    check("control ProgID", reg_value(control + L"\\ProgID") == "KORVANE.KorvaneCtr3.6");
    check("control threading model", reg_value(control + L"\\InprocServer32", L"ThreadingModel") == "Apartment");
    // The registry holds the bits as decimal text: 0x00020191 is 2 * 65536 + 401 = 131473.
    check("control status bits 0x00020191", reg_value(control + L"\\MiscStatus\\1") == "131473",
          reg_value(control + L"\\MiscStatus\\1"));
    check("control type library", reg_value(control + L"\\TypeLib") == narrow(guid_text(LIBID_KORVANELib).c_str()));
    check("control type library version", reg_value(control + L"\\Version") == "3.6");
    check("control marked as a control", reg_key_exists(control + L"\\Control"));
    // Only the end is compared, since the module's path in front depends on where it was
    // registered.
    check("control toolbox bitmap 1", reg_value(control + L"\\ToolboxBitmap32").ends_with(", 1"));
    check("property page type name", reg_value(page) == "Korvane Property Page", reg_value(page));
    check("property page module", reg_value(page + L"\\InprocServer32") == reg_value(control + L"\\InprocServer32"));
    check("property page: no ProgID, no threading model",
          !reg_key_exists(page + L"\\ProgID") && reg_value(page + L"\\InprocServer32", L"ThreadingModel") == kAbsent &&
              !reg_key_exists(L"KORVANE.KorvanePropPage.1"));

    // Found for the neutral locale and for the host's own.
    ITypeLib *library = nullptr;
    HRESULT hr = LoadRegTypeLib(LIBID_KORVANELib, 3, 6, LOCALE_USER_DEFAULT, &library);
    if (library) library->Release();
    check("type library KORVANELib 3.6 registered, found for the user's locale", SUCCEEDED(hr), hex(hr));
    // The first library was already released; clearing the pointer keeps a failed second load from
    // leaving it dangling. The second one stays open for the checks below.
    library = nullptr;
    hr = LoadRegTypeLib(LIBID_KORVANELib, 3, 6, 0, &library);
    check("type library found for the neutral locale", SUCCEEDED(hr), hex(hr));
    // The failed load is already on record, and everything below reads from the library.
    if (!library) return;
    TLIBATTR *attributes = nullptr;
    library->GetLibAttr(&attributes);
    BSTR name = nullptr, help = nullptr, help_file = nullptr;
    // Index -1 asks for the documentation of the library itself rather than of one of its entries.
    library->GetDocumentation(-1, &name, &help, nullptr, &help_file);
    check("library name, version 3.6, neutral locale, control library",
          narrow(name) == "KORVANELib" && attributes->wMajorVerNum == 3 && attributes->wMinorVerNum == 6 &&
              attributes->lcid == 0 && (attributes->wLibFlags & LIBFLAG_FCONTROL),
          narrow(name) + " " + std::to_string(attributes->lcid));
    check("library help file Korvane.hlp", narrow(help_file).ends_with("Korvane.hlp"), narrow(help_file));
    library->ReleaseTLibAttr(attributes);
    SysFreeString(name);
    SysFreeString(help);
    SysFreeString(help_file);

    // These three arrays run in parallel with the library's entries, so the order of the entries
    // is checked as well.
    const char *entries[] = {"_DKorvane", "_DKorvaneEvents", "Korvane"};
    const TYPEKIND kinds[] = {TKIND_DISPATCH, TKIND_DISPATCH, TKIND_COCLASS};
    const char *helps[] = {"Dispatch interface for Korvane Control", "Event interface for Korvane Control",
                           "Korvane Control"};
    // The count is tested first, so the loop asks for no index the library does not have; it stops
    // at the first entry that differs.
    bool entries_ok = library->GetTypeInfoCount() == 3;
    for (UINT i = 0; i < 3 && entries_ok; ++i) {
        TYPEKIND kind;
        BSTR entry = nullptr, entry_help = nullptr;
        library->GetTypeInfoType(i, &kind);
        library->GetDocumentation(static_cast<INT>(i), &entry, &entry_help, nullptr, nullptr);
        entries_ok = narrow(entry) == entries[i] && kind == kinds[i] && narrow(entry_help) == helps[i];
        SysFreeString(entry);
        SysFreeString(entry_help);
    }
    check("three type entries: _DKorvane, _DKorvaneEvents, Korvane, with their help strings", entries_ok);

    ITypeInfo *info = nullptr;
    library->GetTypeInfoOfGuid(DIID__DKorvane, &info);
    TYPEATTR *type = nullptr;
    // `type` stays null when the interface is not found. The checks below test it before use, so
    // that case ends in failures and not in a crash.
    if (info) info->GetTypeAttr(&type);
    check("_DKorvane is hidden and dispatchable",
          type && (type->wTypeFlags & TYPEFLAG_FHIDDEN) && (type->wTypeFlags & TYPEFLAG_FDISPATCHABLE));
    // Every method of the published table, with its DISPID, its parameters and their types.
    int matched = 0;
    std::string mismatch;
    // Each published method is searched among the interface's functions by DISPID. Those that are
    // missing or differ are gathered by name, so one failed check lists them all.
    for (const auto &method : korvane::wintest::kPublishedMethods) {
        const std::vector<std::string> parameters = split(method.parameters);
        bool ok = false;
        for (UINT f = 0; type && f < type->cFuncs && !ok; ++f) {
            FUNCDESC *function = nullptr;
            info->GetFuncDesc(f, &function);
            if (function->memid == method.dispid) {
                BSTR names[64] = {};
                UINT count = 0;
                info->GetNames(function->memid, names, 64, &count);
                // GetNames puts the method's own name first, hence one name more than there are
                // parameters: six parameters give a count of 7. DISPID -552 is the standard one
                // for an About box and returns nothing; the others return a text.
                ok = narrow(names[0]) == method.name && count == parameters.size() + 1 &&
                     function->cParams == static_cast<SHORT>(parameters.size()) &&
                     function->elemdescFunc.tdesc.vt == (method.dispid == -552 ? VT_VOID : VT_BSTR);
                // The name at p + 1 belongs to parameter p, whose expected type follows from the
                // spelling of its name.
                for (std::size_t p = 0; ok && p < parameters.size(); ++p)
                    ok = narrow(names[p + 1]) == parameters[p] &&
                         function->lprgelemdescParam[p].tdesc.vt == (is_long_name(parameters[p]) ? VT_I4 : VT_BSTR);
                // The caller owns these names and frees them whether or not they matched.
                for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
            }
            // Each description goes back to the ITypeInfo it came from, before the loop moves on.
            info->ReleaseFuncDesc(function);
        }
        if (ok) ++matched;
        else mismatch += std::string(" ") + method.name;
    }
    // The function count is compared too, as an extra method in the library would leave the number
    // of matches at 19.
    check("type library: the nineteen methods with their DISPIDs, parameter names and types",
          matched == 19 && type && type->cFuncs == 19, std::to_string(matched) + " match" + mismatch);
    // The attributes must go back through `info`, so they are released before it.
    if (type) info->ReleaseTypeAttr(type);
    if (info) info->Release();
    library->Release();
}

void check_names(IDispatch *object) {
    int matched = 0;
    std::string mismatch;
    for (const auto &method : korvane::wintest::kPublishedMethods) {
        // GetIDsOfNames expects the method's name first and the names of its parameters after it.
        std::vector<std::wstring> names{widen(method.name)};
        for (const std::string &p : split(method.parameters)) names.push_back(widen(p));
        std::vector<LPOLESTR> pointers;
        // Pointers are taken only when all names are in place, since a growing vector could move
        // the strings.
        for (std::wstring &n : names) pointers.push_back(n.data());
        std::vector<DISPID> ids(names.size(), 0);
        const HRESULT hr = object->GetIDsOfNames(IID_NULL, pointers.data(), static_cast<UINT>(pointers.size()),
                                                 LOCALE_USER_DEFAULT, ids.data());
        bool ok = hr == S_OK && ids[0] == method.dispid;
        // A parameter's id is its position counted from 0, so ids[1] must be 0, ids[2] must be 1,
        // and so on.
        for (std::size_t p = 1; ok && p < ids.size(); ++p) ok = ids[p] == static_cast<DISPID>(p - 1);
        if (ok) ++matched;
        else mismatch += std::string(" ") + method.name;
    }
    check("GetIDsOfNames: every method and parameter name", matched == 19, std::to_string(matched) + mismatch);
    std::wstring lower = L"inittrans";
    LPOLESTR pointer = lower.data();
    DISPID id = 0;
    // 5 is the DISPID under which check_session calls InitTrans.
    check("GetIDsOfNames ignores case", object->GetIDsOfNames(IID_NULL, &pointer, 1, 0, &id) == S_OK && id == 5);
    std::wstring unknown = L"Nothing";
    pointer = unknown.data();
    check("GetIDsOfNames: an unknown name", object->GetIDsOfNames(IID_NULL, &pointer, 1, 0, &id) == DISP_E_UNKNOWNNAME);
}

// --- A session through Invoke ---------------------------------------------------------------------

void check_session(IDispatch *object, const std::wstring &device, const std::wstring &key) {
    Call call = invoke(object, 5, {text(device), text(key)});
    check("InitTrans", call.hr == S_OK && call.result.rfind(L"0000^", 0) == 0 && call.result.size() == 14,
          narrow(call.result.c_str()));
    // Longs arrive as a 2-byte integer, a text and a variant by reference; all coerced.
    VARIANT inner = i2(42);
    VARIANT by_ref;
    VariantInit(&by_ref);
    by_ref.vt = VT_VARIANT | VT_BYREF;
    by_ref.pvarVal = &inner;
    call = invoke(object, 7, {text(device), text(L"01"), text(L"1"), text(L""), text(L""), i2(42)});
    check("WriteFlux, lFlux a 2-byte integer", call.hr == S_OK && call.result == L"0000^OK", narrow(call.result.c_str()));
    call = invoke(object, 7, {text(device), text(L"01"), text(L"1"), text(L""), text(L""), text(L"43")});
    check("WriteFlux, lFlux the text \"43\"", call.hr == S_OK && call.result == L"0000^OK", narrow(call.result.c_str()));
    call = invoke(object, 7, {text(device), text(L"01"), text(L"1"), text(L""), text(L""), by_ref});
    check("WriteFlux, lFlux by reference", call.hr == S_OK && call.result == L"0000^OK", narrow(call.result.c_str()));
    // Named arguments, given in any order.
    call = invoke(object, 3, {text(L"K33"), text(device), text(L"01")}, DISPATCH_METHOD, {2, 0, 1});
    check("QueryLimitSpeed with named arguments", call.hr == S_OK && call.result == L"0000^60", narrow(call.result.c_str()));
    // Called as a property get, as scripts call methods without arguments.
    call = invoke(object, 2, {}, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
    check("QuerySyncTime as method or property get", call.hr == S_OK && call.result.rfind(L"0000^", 0) == 0,
          narrow(call.result.c_str()));
    // A null BSTR is the absent text; an empty one is not.
    call = invoke(object, 7, {text(device), text(L"01"), null_text(), text(L""), text(L""), i4(1)});
    check("null BSTR for byDriveWayId: 4100^lpszDriveWayId", call.hr == S_OK && call.result == L"4100^lpszDriveWayId",
          narrow(call.result.c_str()));
    // Misuse of the interface fails the dispatch call, never the result text.
    call = invoke(object, 7, {text(device), text(L"01"), text(L"1"), text(L""), text(L""), text(L"seven")});
    check("a text where a long belongs: DISP_E_TYPEMISMATCH at that argument",
          call.hr == DISP_E_TYPEMISMATCH && call.arg_error == 0, hex(call.hr) + " arg " + std::to_string(call.arg_error));
    call = invoke(object, 7, {text(device), text(L"01"), text(L"1"), text(L""), text(L""), text(L"99999999999")});
    check("a long out of range: DISP_E_OVERFLOW", call.hr == DISP_E_OVERFLOW, hex(call.hr));
    call = invoke(object, 5, {text(device)});
    check("too few arguments: DISP_E_BADPARAMCOUNT", call.hr == DISP_E_BADPARAMCOUNT, hex(call.hr));
    call = invoke(object, 19, {});
    check("an unknown DISPID: DISP_E_MEMBERNOTFOUND", call.hr == DISP_E_MEMBERNOTFOUND, hex(call.hr));
    call = invoke(object, 1, {}, DISPATCH_PROPERTYPUT);
    check("a property put: DISP_E_MEMBERNOTFOUND", call.hr == DISP_E_MEMBERNOTFOUND, hex(call.hr));
    call = invoke(object, 1, {});
    check("CloseTrans", call.hr == S_OK && call.result == L"0000^OK", narrow(call.result.c_str()));
}

// --- The agent's own Chinese messages -----------------------------------------------------------

// They are fixed GBK byte strings, which a host reads in its ANSI code page: one row per code
// page the CI tries (Wine takes it from the locale).
struct HostTexts {
    UINT code_page;
    const wchar_t *empty_key;    // "1101^密钥为空": a device key that decodes to nothing
    const wchar_t *bad_session;  // "1103^初始化审核失败!": a session id that is not all digits
};
constexpr HostTexts kHostTexts[] = {
    {936, L"1101^\u5BC6\u94A5\u4E3A\u7A7A", L"1103^\u521D\u59CB\u5316\u5BA1\u6838\u5931\u8D25!"},
    {1252, L"1101^\u00C3\u00DC\u00D4\u00BF\u00CE\u00AA\u00BF\u00D5",
     L"1103^\u00B3\u00F5\u00CA\u00BC\u00BB\u00AF\u00C9\u00F3\u00BA\u00CB\u00CA\u00A7\u00B0\u00DC!"},
};

void check_own_texts(IDispatch *object, const std::wstring &device, const std::wstring &bad_session_key) {
    const UINT code_page = GetACP();
    const HostTexts *row = nullptr;
    for (const HostTexts &candidate : kHostTexts)
        if (candidate.code_page == code_page) row = &candidate;
    const std::string page = "ANSI code page " + std::to_string(code_page);
    check(page + " is one the texts are known for", row != nullptr);
    if (!row) return;
    Call call = invoke(object, 5, {text(device), text(L"")});
    check(page + ": 1101^ and the GBK bytes of its message", call.hr == S_OK && call.result == row->empty_key,
          narrow(call.result.c_str()));
    if (bad_session_key.empty()) return;
    call = invoke(object, 5, {text(device), text(bad_session_key)});
    check(page + ": 1103^ and the GBK bytes of its message", call.hr == S_OK && call.result == row->bad_session,
          narrow(call.result.c_str()));
}

// --- Persistence, class information, the property page ----------------------------------------------

void check_control(IDispatch *object) {
    IPersistStreamInit *persist = nullptr;
    object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void **>(&persist));
    IStream *stream = nullptr;
    // TRUE makes the stream free its memory when it is released.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    bool saved = persist && stream && persist->Save(stream, TRUE) == S_OK;
    STATSTG stat{};
    stream->Stat(&stat, STATFLAG_NONAME);
    // Twice the size expected, so that anything saved beyond the 8 bytes would show in `got`.
    unsigned char bytes[16] = {};
    ULONG got = 0;
    LARGE_INTEGER zero{};
    // Save leaves the position behind the last byte written; without the rewind the read would
    // find nothing.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    stream->Read(bytes, sizeof bytes, &got);
    // The stamp is stored with its low byte first: 0x00030006 becomes 06 00 03 00. Four zero bytes
    // follow it.
    const unsigned char expected[8] = {0x06, 0x00, 0x03, 0x00, 0, 0, 0, 0};
    check("saved state: the version stamp 0x00030006 and nothing of the session",
          saved && got == 8 && std::memcmp(bytes, expected, 8) == 0, std::to_string(got) + " bytes");
    // The read above moved the position again, and Load has to start at the stamp.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    check("the saved state loads again", persist && persist->Load(stream) == S_OK);
    if (stream) stream->Release();
    CLSID clsid{};
    check("persisted class identifier", persist && persist->GetClassID(&clsid) == S_OK && clsid == CLSID_Korvane);
    if (persist) persist->Release();

    IProvideClassInfo2 *class_info = nullptr;
    object->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void **>(&class_info));
    GUID events{};
    check("default source interface _DKorvaneEvents",
          class_info && class_info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events) == S_OK &&
              events == DIID__DKorvaneEvents);
    if (class_info) class_info->Release();

    ISpecifyPropertyPages *pages = nullptr;
    object->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void **>(&pages));
    CAUUID list{};
    check("one property page, CKorvanePropPage",
          pages && pages->GetPages(&list) == S_OK && list.cElems == 1 && list.pElems[0] == kPropertyPageClass);
    // GetPages hands its array over to the caller. The pointer is still null if there was no call,
    // which CoTaskMemFree accepts.
    CoTaskMemFree(list.pElems);
    if (pages) pages->Release();

    IPropertyPage *page = nullptr;
    HRESULT hr = CoCreateInstance(kPropertyPageClass, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                  reinterpret_cast<void **>(&page));
    PROPPAGEINFO info{};
    info.cb = sizeof info;
    // E_POINTER stands in when no page was created, so the check fails; its detail then shows the
    // creation error kept in `hr`.
    const HRESULT got_info = page ? page->GetPageInfo(&info) : E_POINTER;
    check("the property page's tab is \"General\"", got_info == S_OK && narrow(info.pszTitle) == "General",
          hex(hr) + " " + narrow(info.pszTitle));
    // The title was allocated for the caller, who frees it after its last use in the check.
    CoTaskMemFree(info.pszTitle);
    IUnknown *objects[] = {object};
    // The calls run from left to right and stop at the first failure, so the page has its object
    // before Apply. S_FALSE is the answer for "not dirty".
    check("applying the page changes nothing and is never dirty",
          page && page->SetObjects(1, objects) == S_OK && page->IsPageDirty() == S_FALSE && page->Apply() == S_OK);
    if (page) {
        // An empty list makes the page let go of the control, which must have no references left
        // for the unload check in run_registered.
        page->SetObjects(0, nullptr);
        page->Release();
    }

    IKorvaneOptions *options = nullptr;
    object->QueryInterface(IID_IKorvaneOptions, reinterpret_cast<void **>(&options));
    // Starts at -1 so that the 0 expected below can only have been written by SetOption.
    long status = -1;
    BSTR name = SysAllocString(L"diagnostic_log"), value = SysAllocString(L"");
    BSTR bad = SysAllocString(L"code_page"), gbk = SysAllocString(L"GBK");
    long refused = 0;
    // A refused option still returns S_OK; the refusal is in the last argument, here 0x80070057,
    // which is E_INVALIDARG. The cast makes it the negative number a 32-bit signed long holds.
    check("options: diagnostic_log set, code_page kept",
          options && options->SetOption(name, value, &status) == S_OK && status == 0 &&
              options->SetOption(bad, gbk, &refused) == S_OK && refused == static_cast<long>(0x80070057));
    SysFreeString(name);
    SysFreeString(value);
    SysFreeString(bad);
    SysFreeString(gbk);
    if (options) options->Release();
}

int run_registered(const std::wstring &device, const std::wstring &key, const std::wstring &bad_session_key) {
    check_registration();
    IDispatch *object = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Korvane, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void **>(&object));
    check("CoCreateInstance(KORVANE.KorvaneCtr3.6)", SUCCEEDED(hr) && object, hex(hr));
    if (!object) return 1;
    check_names(object);
    check_session(object, device, key);
    check_own_texts(object, device, bad_session_key);
    check_control(object);

    // The module may be unloaded once no object lives and no lock is held.
    HMODULE module = GetModuleHandleW(L"korvane.dll");
    auto can_unload = module ? reinterpret_cast<HRESULT(__stdcall *)()>(
                                   reinterpret_cast<void *>(GetProcAddress(module, "DllCanUnloadNow")))
                             : nullptr;
    check("DllCanUnloadNow: no while an object lives", can_unload && can_unload() == S_FALSE);
    object->Release();
    CoFreeUnusedLibraries();
    check("DllCanUnloadNow: yes once it is released", !can_unload || GetModuleHandleW(L"korvane.dll") == nullptr ||
                                                          can_unload() == S_OK);
    return 0;
}

// Changes nothing itself: it expects the component to have been unregistered before the run and
// looks up each key that registration creates, by class, library and interface.
void run_unregistered() {
    CLSID clsid{};
    check("ProgID gone", FAILED(CLSIDFromProgID(L"KORVANE.KorvaneCtr3.6", &clsid)));
    check("control class gone", !reg_key_exists(L"CLSID\\" + guid_text(CLSID_Korvane)));
    check("property page class gone", !reg_key_exists(L"CLSID\\" + guid_text(kPropertyPageClass)));
    check("type library gone", !reg_key_exists(L"TypeLib\\" + guid_text(LIBID_KORVANELib)));
    check("dispatch interfaces gone", !reg_key_exists(L"Interface\\" + guid_text(DIID__DKorvane)) &&
                                          !reg_key_exists(L"Interface\\" + guid_text(DIID__DKorvaneEvents)));
    IDispatch *object = nullptr;
    // Goes through COM itself, so a class still reachable in some way other than the keys checked
    // above would show here.
    check("CoCreateInstance fails", FAILED(CoCreateInstance(CLSID_Korvane, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                                            reinterpret_cast<void **>(&object))));
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    if (mode == L"registered" && (argc == 4 || argc == 5)) {
        run_registered(argv[2], argv[3], argc == 5 ? argv[4] : L"");
    } else if (mode == L"unregistered") {
        run_unregistered();
    } else {
        std::fprintf(stderr, "usage: korvane_client registered DEVICE KEY [BAD_SESSION_KEY] | unregistered\n");
        return 2;
    }
    CoUninitialize();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
