// windows/embedding.cpp - the control on a form: its client site, in-place activation in a
// child window of the host's, its extent and status bits, its one verb (properties, which
// shows the property page through the dialog presenter), its drawing, and quick activation.
//
// The status bits say: set the client site first, activate when visible, inside-out, not
// invisible at run time. So the control has a window of its own while it is in place, at run
// time as at design time; it draws nothing there at run time, and its icon at design time, so
// that a form's designer shows where it sits.
#include "component/windows/embedding.hpp"
#include "component/windows/enumerator.hpp"
#include "component/windows/resource.h"
#include "korvane_h.h"

#include <korvane/component.hpp>

#include <olectl.h>

#include <mutex>

namespace korvane::com {

void show_property_frame(HWND owner, IUnknown *object, const Dialog &page);  // dialogs.cpp

namespace {

// --- The control's window ------------------------------------------------------------------------

constexpr wchar_t kWindowClass[] = L"KorvaneControlWindow";
// The class is registered while one of the control's windows lives, in whichever apartment.
std::mutex g_window_class;
long g_windows = 0;

void draw_icon(HDC dc, const RECT &area) {
    HICON icon = static_cast<HICON>(LoadImageW(module_handle(), MAKEINTRESOURCEW(IDI_ABOUTDLL), IMAGE_ICON, 32, 32, 0));
    if (!icon) return;
    DrawIconEx(dc, area.left + 2, area.top + 2, icon, 32, 32, 0, nullptr, DI_NORMAL);
    DestroyIcon(icon);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        const auto *control = reinterpret_cast<const Embedding *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        RECT area;
        GetClientRect(window, &area);
        if (control && control->design_time()) draw_icon(dc, area);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND create_window(Embedding *control, HWND parent, const RECT &position) {
    const std::lock_guard<std::mutex> hold(g_window_class);
    if (g_windows == 0) {
        WNDCLASSW window_class{};
        window_class.style = CS_HREDRAW | CS_VREDRAW;
        window_class.lpfnWndProc = window_procedure;
        window_class.hInstance = module_handle();
        window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window_class.lpszClassName = kWindowClass;
        if (!RegisterClassW(&window_class)) return nullptr;
    }
    HWND window = CreateWindowExW(0, kWindowClass, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, position.left,
                                  position.top, position.right - position.left, position.bottom - position.top, parent,
                                  nullptr, module_handle(), nullptr);
    if (!window) {
        if (g_windows == 0) UnregisterClassW(kWindowClass, module_handle());
        return nullptr;
    }
    ++g_windows;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(control));
    return window;
}

void destroy_window(HWND &window) {
    if (!window) return;
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    window = nullptr;
    const std::lock_guard<std::mutex> hold(g_window_class);
    if (--g_windows == 0) UnregisterClassW(kWindowClass, module_handle());
}

template <class Interface>
void release(Interface *&pointer) {
    if (pointer) pointer->Release();
    pointer = nullptr;
}

wchar_t kPropertiesVerb[] = L"&Properties...";

}  // namespace

Embedding::~Embedding() {
    destroy_window(window_);
    release(frame_);
    release(in_place_site_);
    release(site_);
    release(advise_holder_);
    release(view_sink_);
}

void *Embedding::find(REFIID iid) noexcept {
    void *found = nullptr;
    if (iid == IID_IOleObject) found = static_cast<IOleObject *>(this);
    else if (iid == IID_IOleWindow || iid == IID_IOleInPlaceObject) found = static_cast<IOleInPlaceObject *>(this);
    else if (iid == IID_IOleInPlaceActiveObject) found = static_cast<IOleInPlaceActiveObject *>(this);
    else if (iid == IID_IOleControl) found = static_cast<IOleControl *>(this);
    else if (iid == IID_IViewObject || iid == IID_IViewObject2) found = static_cast<IViewObject2 *>(this);
    else if (iid == IID_IQuickActivate) found = static_cast<IQuickActivate *>(this);
    return found;
}

// --- IOleObject -----------------------------------------------------------------------------------

STDMETHODIMP Embedding::SetClientSite(IOleClientSite *site) {
    if (site) site->AddRef();
    release(site_);
    site_ = site;
    if (site_) read_user_mode();
    return S_OK;
}

STDMETHODIMP Embedding::GetClientSite(IOleClientSite **site) {
    if (!site) return E_POINTER;
    *site = site_;
    if (site_) site_->AddRef();
    return S_OK;
}

// Nothing of the control is ever dirty, so there is nothing to save whatever the option.
STDMETHODIMP Embedding::Close(DWORD) {
    InPlaceDeactivate();
    if (advise_holder_) advise_holder_->SendOnClose();
    return S_OK;
}

STDMETHODIMP Embedding::GetMoniker(DWORD, DWORD, IMoniker **moniker) {
    if (!moniker) return E_POINTER;
    *moniker = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP Embedding::GetClipboardData(DWORD, IDataObject **data) {
    if (!data) return E_POINTER;
    *data = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP Embedding::DoVerb(LONG verb, LPMSG, IOleClientSite *active_site, LONG, HWND parent, LPCRECT rect) {
    IOleClientSite *site = site_ ? site_ : active_site;
    switch (verb) {
        case OLEIVERB_PROPERTIES: {
            HWND owner = parent;
            if (!owner && window_) owner = GetParent(window_);
            show_properties(owner);
            return S_OK;
        }
        case OLEIVERB_HIDE:
            UIDeactivate();
            if (window_) ShowWindow(window_, SW_HIDE);
            return S_OK;
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_UIACTIVATE:
            return activate(site, true, parent, rect);
        case OLEIVERB_INPLACEACTIVATE:
            return activate(site, false, parent, rect);
        default:
            if (verb < 0) return E_NOTIMPL;
            // An unknown positive verb is taken as the primary one.
            const HRESULT hr = activate(site, true, parent, rect);
            return FAILED(hr) ? hr : OLEOBJ_S_INVALIDVERB;
    }
}

STDMETHODIMP Embedding::EnumVerbs(IEnumOLEVERB **verbs) {
    if (!verbs) return E_POINTER;
    const OLEVERB properties{OLEIVERB_PROPERTIES, kPropertiesVerb, MF_ENABLED | MF_STRING,
                             OLEVERBATTRIB_ONCONTAINERMENU};
    *verbs = Enumerator<IEnumOLEVERB, OLEVERB, VerbItems>::make({properties});
    return *verbs ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP Embedding::GetUserClassID(CLSID *clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_Korvane;
    return S_OK;
}

// Every form of the type name is the registered one, string resource 1.
STDMETHODIMP Embedding::GetUserType(DWORD, LPOLESTR *type) {
    if (!type) return E_POINTER;
    const std::wstring name = load_string(IDS_KORVANE);
    *type = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(wchar_t)));
    if (!*type) return E_OUTOFMEMORY;
    lstrcpyW(*type, name.c_str());
    return S_OK;
}

STDMETHODIMP Embedding::SetExtent(DWORD aspect, SIZEL *size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (size->cx < 0 || size->cy < 0) return E_INVALIDARG;
    extent_ = *size;
    return S_OK;
}

STDMETHODIMP Embedding::GetExtent(DWORD aspect, SIZEL *size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    *size = extent_;
    return S_OK;
}

STDMETHODIMP Embedding::Advise(IAdviseSink *sink, DWORD *cookie) {
    if (!sink || !cookie) return E_POINTER;
    if (!advise_holder_ && FAILED(CreateOleAdviseHolder(&advise_holder_))) return E_OUTOFMEMORY;
    return advise_holder_->Advise(sink, cookie);
}

STDMETHODIMP Embedding::Unadvise(DWORD cookie) {
    return advise_holder_ ? advise_holder_->Unadvise(cookie) : OLE_E_NOCONNECTION;
}

STDMETHODIMP Embedding::EnumAdvise(IEnumSTATDATA **advises) {
    if (!advises) return E_POINTER;
    *advises = nullptr;
    return advise_holder_ ? advise_holder_->EnumAdvise(advises) : S_OK;
}

// The registered bits: MiscStatus\1 for the content, the default MiscStatus ("0") otherwise.
STDMETHODIMP Embedding::GetMiscStatus(DWORD aspect, DWORD *status) {
    if (!status) return E_POINTER;
    *status = aspect == DVASPECT_CONTENT ? control_misc_status : 0;
    return S_OK;
}

// --- In place ---------------------------------------------------------------------------------------

HRESULT Embedding::activate(IOleClientSite *site, bool ui, HWND parent, LPCRECT rect) {
    if (!site) return E_UNEXPECTED;
    if (!in_place_site_) {
        IOleInPlaceSite *in_place = nullptr;
        if (FAILED(site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void **>(&in_place))))
            return E_NOINTERFACE;
        if (in_place->CanInPlaceActivate() != S_OK) {
            in_place->Release();
            return E_FAIL;
        }
        in_place->OnInPlaceActivate();
        in_place_site_ = in_place;
        HWND host = nullptr;
        if (FAILED(in_place->GetWindow(&host)) || !host) host = parent;
        IOleInPlaceFrame *frame = nullptr;
        IOleInPlaceUIWindow *document = nullptr;
        RECT position{}, clip{};
        OLEINPLACEFRAMEINFO frame_info{};
        frame_info.cb = sizeof frame_info;
        if (FAILED(in_place->GetWindowContext(&frame, &document, &position, &clip, &frame_info)) && rect)
            position = *rect;
        release(document);
        release(frame);
        if (host) window_ = create_window(this, host, position);
        if (!window_) {
            InPlaceDeactivate();
            return E_FAIL;
        }
    }
    ShowWindow(window_, SW_SHOW);
    if (ui && !ui_active_) {
        ui_active_ = true;
        in_place_site_->OnUIActivate();
        IOleInPlaceFrame *frame = nullptr;
        IOleInPlaceUIWindow *document = nullptr;
        RECT position{}, clip{};
        OLEINPLACEFRAMEINFO frame_info{};
        frame_info.cb = sizeof frame_info;
        if (SUCCEEDED(in_place_site_->GetWindowContext(&frame, &document, &position, &clip, &frame_info))) {
            frame_ = frame;
            if (frame_) frame_->SetActiveObject(static_cast<IOleInPlaceActiveObject *>(this), nullptr);
            if (document) document->SetActiveObject(static_cast<IOleInPlaceActiveObject *>(this), nullptr);
            release(document);
        }
        SetFocus(window_);
    }
    return S_OK;
}

STDMETHODIMP Embedding::GetWindow(HWND *window) {
    if (!window) return E_POINTER;
    *window = window_;
    return window_ ? S_OK : E_FAIL;
}

STDMETHODIMP Embedding::InPlaceDeactivate() {
    if (!in_place_site_) return S_OK;
    UIDeactivate();
    destroy_window(window_);
    IOleInPlaceSite *in_place = in_place_site_;
    in_place_site_ = nullptr;
    in_place->OnInPlaceDeactivate();
    in_place->Release();
    return S_OK;
}

STDMETHODIMP Embedding::UIDeactivate() {
    if (!ui_active_) return S_OK;
    ui_active_ = false;
    if (frame_) frame_->SetActiveObject(nullptr, nullptr);
    release(frame_);
    if (in_place_site_) in_place_site_->OnUIDeactivate(FALSE);
    return S_OK;
}

STDMETHODIMP Embedding::SetObjectRects(LPCRECT position, LPCRECT) {
    if (!position) return E_POINTER;
    if (window_)
        MoveWindow(window_, position->left, position->top, position->right - position->left,
                   position->bottom - position->top, TRUE);
    return S_OK;
}

// --- IOleControl ------------------------------------------------------------------------------------

STDMETHODIMP Embedding::GetControlInfo(CONTROLINFO *info) {
    if (!info) return E_POINTER;
    info->cb = sizeof *info;
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
}

STDMETHODIMP Embedding::OnAmbientPropertyChange(DISPID dispid) {
    if (dispid == DISPID_AMBIENT_USERMODE || dispid == DISPID_UNKNOWN) {
        read_user_mode();
        if (window_) InvalidateRect(window_, nullptr, TRUE);
    }
    return S_OK;
}

STDMETHODIMP Embedding::FreezeEvents(BOOL freeze) {
    if (freeze) ++frozen_;
    else if (frozen_) --frozen_;
    return S_OK;
}

// The container's ambient UserMode; a site that does not say is taken as run time.
void Embedding::read_user_mode() {
    user_mode_ = true;
    IDispatch *ambient = nullptr;
    if (!site_ || FAILED(site_->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&ambient)))) return;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                  &none, &value, nullptr, nullptr)) &&
        SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BOOL)))
        user_mode_ = value.boolVal != VARIANT_FALSE;
    VariantClear(&value);
    ambient->Release();
}

// --- IViewObject2 -----------------------------------------------------------------------------------

STDMETHODIMP Embedding::Draw(DWORD aspect, LONG, void *, DVTARGETDEVICE *, HDC, HDC dc, LPCRECTL bounds, LPCRECTL,
                             BOOL(STDMETHODCALLTYPE *)(ULONG_PTR), ULONG_PTR) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!dc) return E_INVALIDARG;
    if (design_time() && bounds) {
        const RECT area{bounds->left, bounds->top, bounds->right, bounds->bottom};
        draw_icon(dc, area);
    }
    return S_OK;
}

STDMETHODIMP Embedding::GetColorSet(DWORD, LONG, void *, DVTARGETDEVICE *, HDC, LOGPALETTE **colors) {
    if (!colors) return E_POINTER;
    *colors = nullptr;
    return S_FALSE;  // no palette of its own
}

STDMETHODIMP Embedding::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink *sink) {
    if (sink) sink->AddRef();
    release(view_sink_);
    view_sink_ = sink;
    view_aspects_ = aspects;
    view_flags_ = flags;
    return S_OK;
}

STDMETHODIMP Embedding::GetAdvise(DWORD *aspects, DWORD *flags, IAdviseSink **sink) {
    if (aspects) *aspects = view_aspects_;
    if (flags) *flags = view_flags_;
    if (sink) {
        *sink = view_sink_;
        if (view_sink_) view_sink_->AddRef();
    }
    return S_OK;
}

STDMETHODIMP Embedding::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE *, LPSIZEL size) {
    return GetExtent(aspect, size);
}

// --- IQuickActivate: the client site, the view's sink and the event sink in one call --------------

STDMETHODIMP Embedding::QuickActivate(QACONTAINER *container, QACONTROL *control) {
    if (!container || !control) return E_POINTER;
    if (container->cbSize < sizeof(QACONTAINER) || control->cbSize < sizeof(QACONTROL)) return E_INVALIDARG;
    SetClientSite(container->pClientSite);
    user_mode_ = (container->dwAmbientFlags & QACONTAINER_USERMODE) != 0;  // the ambients, given at once
    if (container->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
    control->cbSize = sizeof(QACONTROL);
    control->dwMiscStatus = control_misc_status;
    control->dwViewStatus = 0;  // not opaque: it draws nothing of its own
    control->dwEventCookie = 0;
    control->dwPropNotifyCookie = 0;
    control->dwPointerActivationPolicy = 0;
    if (container->pUnkEventSink) events_.connect(container->pUnkEventSink, &control->dwEventCookie);
    return S_OK;
}

// --- The properties verb ----------------------------------------------------------------------------

void Embedding::show_properties(HWND owner) {
    IUnknown *object = outer_;
    PropertyPage{}.show([owner, object](const Dialog &page) { show_property_frame(owner, object, page); });
}

}  // namespace korvane::com
