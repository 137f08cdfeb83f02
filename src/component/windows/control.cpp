// windows/control.cpp - the agent object as a COM object (CKorvaneCtrl): the dispatch
// interface _DKorvane by its fixed DISPIDs, persistence with the version stamp, its property
// page, its class information and the options interface.
//
// Invoke coerces each argument as a dispatch through the type library does (VariantChangeType
// with the caller's locale): a script's 42 arrives as a 2-byte integer and a number may come
// as a string; arguments passed by reference are read through. A null BSTR, and a script's
// Null, are the absent text. Texts go to the agent in the ANSI code page and the result
// comes back from it; the call itself is korvane::invoke, the same as on every platform.
#include "component/windows/com_support.hpp"
#include "component/windows/embedding.hpp"
#include "component/windows/resource.h"
#include "korvane_h.h"

#include <korvane/component.hpp>
#include <korvane/dispatch.hpp>
#include <korvane/status.hpp>

#include <olectl.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::com {

void show_dialog(const Dialog &dialog);  // dialogs.cpp

namespace {

constexpr ULONG kFrameworkStateBytes = 0;  // the control framework keeps nothing of its own

// Reads through VT_BYREF and VT_VARIANT|VT_BYREF to the value itself.
const VARIANT *value_of(const VARIANT *v) {
    while (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal) v = v->pvarVal;
    return v;
}

HRESULT as_hresult(std::uint32_t status) {
    switch (status) {
        case status::ok: return S_OK;
        case status::unknown_dispid: return DISP_E_MEMBERNOTFOUND;
        case status::bad_param_count: return DISP_E_BADPARAMCOUNT;
        case status::type_mismatch: return DISP_E_TYPEMISMATCH;
        default: return static_cast<HRESULT>(status);
    }
}

class Control final : public IDispatch,
                      public IProvideClassInfo2,
                      public IPersistStreamInit,
                      public IPersistPropertyBag,
                      public ISpecifyPropertyPages,
                      public IKorvaneOptions {
public:
    Control() {
        agent_.set_option("code_page", ansi_code_page_name());
        agent_.set_dialog_presenter(&show_dialog);
    }
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    // --- IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DKorvane)
            *object = static_cast<IDispatch *>(this);
        else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
            *object = static_cast<IProvideClassInfo2 *>(this);
        else if (iid == IID_IPersist || iid == IID_IPersistStreamInit || iid == IID_IPersistStream)
            *object = static_cast<IPersistStreamInit *>(this);  // IPersistStream's slots are a prefix of it
        else if (iid == IID_IPersistPropertyBag)
            *object = static_cast<IPersistPropertyBag *>(this);
        else if (iid == IID_ISpecifyPropertyPages)
            *object = static_cast<ISpecifyPropertyPages *>(this);
        else if (iid == IID_IKorvaneOptions)
            *object = static_cast<IKorvaneOptions *>(this);
        else if (void *part = embedding_.find(iid))
            *object = part;
        else if (void *part = events_.find(iid))
            *object = part;
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // --- IDispatch
    STDMETHODIMP GetTypeInfoCount(UINT *count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID locale, ITypeInfo **info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return type_info(DIID__DKorvane, locale, info);
    }
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR *names, UINT count, LCID, DISPID *ids) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!names || !ids || count == 0) return E_INVALIDARG;
        const std::optional<std::int32_t> dispid = dispid_of(to_utf8(names[0], wcslen(names[0])));
        ids[0] = dispid ? *dispid : DISPID_UNKNOWN;
        HRESULT result = dispid ? S_OK : DISP_E_UNKNOWNNAME;
        // The further names are parameters of the method; their DISPIDs are their positions.
        const std::span<const Parameter> parameters = dispid ? parameters_of(*dispid) : std::span<const Parameter>();
        for (UINT i = 1; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            const std::string name = to_utf8(names[i], wcslen(names[i]));
            for (std::size_t p = 0; p < parameters.size(); ++p)
                if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name.c_str(), -1,
                                   std::string(parameters[p].name).c_str(), -1) == CSTR_EQUAL)
                    ids[i] = static_cast<DISPID>(p);
            if (ids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
        }
        return result;
    }
    STDMETHODIMP Invoke(DISPID dispid, REFIID iid, LCID locale, WORD flags, DISPPARAMS *params, VARIANT *result,
                        EXCEPINFO *, UINT *arg_error) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (name_of(dispid).empty() || !(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
        const std::span<const Parameter> parameters = parameters_of(dispid);
        static DISPPARAMS none = {nullptr, nullptr, 0, 0};
        if (!params) params = &none;
        try {
            std::vector<Variant> args;
            std::vector<std::string> texts;
            const HRESULT read = read_arguments(parameters, *params, locale, args, texts, arg_error);
            if (FAILED(read)) return read;
            std::string text;
            const HRESULT hr = as_hresult(korvane::invoke(agent_, dispid, args, &text));
            if (FAILED(hr)) return hr;
            if (result) {
                VariantInit(result);
                if (dispid != dispid_about_box) {
                    result->vt = VT_BSTR;
                    result->bstrVal = ansi_to_bstr(text);
                    if (!result->bstrVal) {
                        result->vt = VT_EMPTY;
                        return E_OUTOFMEMORY;
                    }
                }
            }
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    // --- IProvideClassInfo2
    STDMETHODIMP GetClassInfo(ITypeInfo **info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        return type_info(CLSID_Korvane, LOCALE_USER_DEFAULT, info);
    }
    STDMETHODIMP GetGUID(DWORD kind, GUID *guid) override {
        if (!guid) return E_POINTER;
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
        *guid = DIID__DKorvaneEvents;
        return S_OK;
    }

    // --- IPersistStreamInit: the version stamp and the framework's state (none); never the
    // session id or the endpoint URL.
    STDMETHODIMP GetClassID(CLSID *clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID_Korvane;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(LPSTREAM stream) override {
        if (!stream) return E_POINTER;
        char header[8];
        ULONG got = 0;
        if (FAILED(stream->Read(header, sizeof header, &got)) || got != sizeof header) return STG_E_READFAULT;
        std::string state(header, sizeof header);
        const std::uint32_t length = static_cast<std::uint8_t>(header[4]) | static_cast<std::uint8_t>(header[5]) << 8 |
                                     static_cast<std::uint8_t>(header[6]) << 16 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[7])) << 24;
        if (length > (1u << 20)) return STG_E_READFAULT;
        state.resize(sizeof header + length);
        if (length && (FAILED(stream->Read(state.data() + sizeof header, length, &got)) || got != length))
            return STG_E_READFAULT;
        return load_state(agent_, state) == status::ok ? S_OK : STG_E_READFAULT;
    }
    STDMETHODIMP Save(LPSTREAM stream, BOOL) override {
        if (!stream) return E_POINTER;
        std::string state;
        if (save_state(agent_, state) != status::ok) return E_OUTOFMEMORY;
        ULONG written = 0;
        const HRESULT hr = stream->Write(state.data(), static_cast<ULONG>(state.size()), &written);
        return FAILED(hr) ? hr : written == state.size() ? S_OK : STG_E_WRITEFAULT;
    }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER *size) override {
        if (!size) return E_POINTER;
        size->QuadPart = 8 + kFrameworkStateBytes;
        return S_OK;
    }
    // (IPersistPropertyBag's InitNew too:) a new state restores nothing of the agent's own.
    STDMETHODIMP InitNew() override { return S_OK; }

    // --- IPersistPropertyBag: "_Version" holds the stamp.
    STDMETHODIMP Load(IPropertyBag *bag, IErrorLog *log) override {
        if (!bag) return E_POINTER;
        VARIANT version;
        VariantInit(&version);
        version.vt = VT_I4;
        // A state saved under another version, or none, is taken as this one.
        bag->Read(L"_Version", &version, log);
        VariantClear(&version);
        return S_OK;
    }
    STDMETHODIMP Save(IPropertyBag *bag, BOOL, BOOL) override {
        if (!bag) return E_POINTER;
        VARIANT version;
        VariantInit(&version);
        version.vt = VT_I4;
        version.lVal = static_cast<LONG>(persistence_version);
        return bag->Write(L"_Version", &version);
    }

    // --- ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID *pages) override {
        if (!pages) return E_POINTER;
        pages->cElems = 0;
        pages->pElems = static_cast<GUID *>(CoTaskMemAlloc(sizeof(GUID)));
        if (!pages->pElems) return E_OUTOFMEMORY;
        pages->pElems[0] = CLSID_KorvanePropPage;
        pages->cElems = 1;
        return S_OK;
    }

    // --- IKorvaneOptions: the agent's options, names and values as the C++ interface takes
    // them. The code page stays the ANSI code page the wide strings are converted with.
    STDMETHODIMP SetOption(BSTR name, BSTR value, long *outcome) override {
        if (!outcome) return E_POINTER;
        try {
            const std::string n = to_utf8(name, SysStringLen(name));
            if (n == "code_page") {
                *outcome = static_cast<long>(status::invalid_argument);
                return S_OK;
            }
            *outcome = agent_.set_option(n, to_utf8(value, SysStringLen(value)));
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

private:
    static HRESULT type_info(REFGUID guid, LCID locale, ITypeInfo **info) {
        ITypeLib *library = nullptr;
        HRESULT hr = LoadRegTypeLib(LIBID_KORVANELib, 3, 6, locale, &library);
        if (FAILED(hr)) return hr;  // passed through unchanged
        hr = library->GetTypeInfoOfGuid(guid, info);
        library->Release();
        return hr;
    }

    // The arguments in parameter order, coerced to the parameter's type. Positional ones
    // come last-first in rgvarg; named ones (by parameter position) first.
    static HRESULT read_arguments(std::span<const Parameter> parameters, const DISPPARAMS &params, LCID locale,
                                  std::vector<Variant> &args, std::vector<std::string> &texts, UINT *arg_error) {
        const std::size_t count = parameters.size();
        if (params.cArgs != count) return DISP_E_BADPARAMCOUNT;
        if (params.cNamedArgs > params.cArgs) return DISP_E_BADPARAMCOUNT;
        std::vector<int> slot_of(count, -1);  // parameter -> index in rgvarg
        const UINT positional = params.cArgs - params.cNamedArgs;
        for (UINT k = 0; k < positional; ++k) slot_of[k] = static_cast<int>(params.cArgs - 1 - k);
        for (UINT i = 0; i < params.cNamedArgs; ++i) {
            const DISPID p = params.rgdispidNamedArgs[i];
            if (p < static_cast<DISPID>(positional) || p >= static_cast<DISPID>(count) || slot_of[p] != -1)
                return DISP_E_PARAMNOTFOUND;
            slot_of[p] = static_cast<int>(i);
        }
        texts.resize(count);
        args.resize(count);
        for (std::size_t p = 0; p < count; ++p) {
            const VARIANT *given = value_of(&params.rgvarg[slot_of[p]]);
            const auto refuse = [&](HRESULT hr) {
                if (arg_error) *arg_error = static_cast<UINT>(slot_of[p]);
                return hr;
            };
            if (parameters[p].is_number()) {
                VARIANT number;
                VariantInit(&number);
                const HRESULT hr = VariantChangeTypeEx(&number, const_cast<VARIANT *>(given), locale, 0, VT_I4);
                if (FAILED(hr)) return refuse(hr);
                args[p] = Variant(static_cast<std::int32_t>(number.lVal));
                continue;
            }
            if (given->vt == VT_NULL || (given->vt == VT_BSTR && !given->bstrVal) ||
                (given->vt == (VT_BSTR | VT_BYREF) && (!given->pbstrVal || !*given->pbstrVal))) {
                args[p] = Variant();  // the absent text
                continue;
            }
            VARIANT text;
            VariantInit(&text);
            const HRESULT hr = VariantChangeTypeEx(&text, const_cast<VARIANT *>(given), locale, 0, VT_BSTR);
            if (FAILED(hr)) return refuse(hr);
            texts[p] = to_ansi(text.bstrVal, text.bstrVal ? SysStringLen(text.bstrVal) : 0);
            VariantClear(&text);
            args[p] = Variant(std::string_view(texts[p]));
        }
        return S_OK;
    }

    // Counted among the module's live objects from before its parts are made until after the
    // last of them, which may let go of a host's site or sinks, is gone.
    struct Live {
        Live() noexcept { object_created(); }
        ~Live() { object_destroyed(); }
    } live_;
    ULONG references_ = 1;
    Agent agent_;
    EventSource events_{static_cast<IDispatch *>(this)};
    Embedding embedding_{static_cast<IDispatch *>(this), events_};  // let go of before the sinks
};

}  // namespace

HRESULT create_control(REFIID iid, void **object) {
    Control *control = new (std::nothrow) Control;
    if (!control) return E_OUTOFMEMORY;
    const HRESULT hr = control->QueryInterface(iid, object);
    control->Release();
    return hr;
}

}  // namespace korvane::com
