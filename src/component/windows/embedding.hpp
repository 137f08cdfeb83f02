// embedding.hpp - what lets a form host place the control: the embedding interfaces
// (embedding.cpp) and the event source _DKorvaneEvents (event_source.cpp). Both are parts of
// the control object: their IUnknown is the control's, so the control's one count keeps them.
#pragma once

#include "component/windows/com_support.hpp"

#include <ocidl.h>
#include <oleidl.h>

#include <vector>

namespace korvane::com {

// The connection point container with its one connection point, for the default source
// _DKorvaneEvents: it takes sinks and lets them go; the control fires no event.
class EventSource final : public IConnectionPointContainer {
public:
    explicit EventSource(IUnknown *outer) noexcept : outer_(outer), point_(this) {}
    ~EventSource();
    EventSource(const EventSource &) = delete;
    EventSource &operator=(const EventSource &) = delete;

    // The interface of this part for `iid`, or null; the control adds the reference.
    void *find(REFIID iid) noexcept;
    // Takes a sink: CONNECT_E_CANNOTCONNECT when it is no _DKorvaneEvents (or IDispatch).
    HRESULT connect(IUnknown *sink, DWORD *cookie);

    STDMETHODIMP QueryInterface(REFIID iid, void **object) override { return outer_->QueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override { return outer_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return outer_->Release(); }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints **points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint **point) override;

private:
    class Point final : public IConnectionPoint {
    public:
        explicit Point(EventSource *owner) noexcept : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void **object) override;
        STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
        STDMETHODIMP GetConnectionInterface(IID *iid) override;
        STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer **container) override;
        STDMETHODIMP Advise(IUnknown *sink, DWORD *cookie) override { return owner_->connect(sink, cookie); }
        STDMETHODIMP Unadvise(DWORD cookie) override;
        STDMETHODIMP EnumConnections(IEnumConnections **connections) override;

    private:
        EventSource *owner_;
    };

    IUnknown *outer_;
    Point point_;
    std::vector<CONNECTDATA> sinks_;
    DWORD next_cookie_ = 1;
};

// IOleObject, IOleInPlaceObject, IOleInPlaceActiveObject, IOleControl, IViewObject2 and
// IQuickActivate of the control: its client site, its window while it is in place, its
// extent, its verbs (the properties verb shows the property page) and its drawing (the icon
// at design time, nothing at run time).
class Embedding final : public IOleObject,
                        public IOleInPlaceObject,
                        public IOleInPlaceActiveObject,
                        public IOleControl,
                        public IViewObject2,
                        public IQuickActivate {
public:
    Embedding(IUnknown *outer, EventSource &events) noexcept : outer_(outer), events_(events) {}
    ~Embedding();
    Embedding(const Embedding &) = delete;
    Embedding &operator=(const Embedding &) = delete;

    void *find(REFIID iid) noexcept;  // as EventSource::find
    // The window procedure's view of the control: whether it is at design time.
    bool design_time() const noexcept { return !user_mode_; }

    STDMETHODIMP QueryInterface(REFIID iid, void **object) override { return outer_->QueryInterface(iid, object); }
    STDMETHODIMP_(ULONG) AddRef() override { return outer_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return outer_->Release(); }

    // --- IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite *site) override;
    STDMETHODIMP GetClientSite(IOleClientSite **site) override;
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    STDMETHODIMP Close(DWORD save_option) override;
    STDMETHODIMP SetMoniker(DWORD, IMoniker *) override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker **moniker) override;
    STDMETHODIMP InitFromData(IDataObject *, BOOL, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject **data) override;
    STDMETHODIMP DoVerb(LONG verb, LPMSG, IOleClientSite *active_site, LONG, HWND parent, LPCRECT rect) override;
    STDMETHODIMP EnumVerbs(IEnumOLEVERB **verbs) override;
    STDMETHODIMP Update() override { return S_OK; }
    STDMETHODIMP IsUpToDate() override { return S_OK; }
    STDMETHODIMP GetUserClassID(CLSID *clsid) override;
    STDMETHODIMP GetUserType(DWORD form, LPOLESTR *type) override;
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL *size) override;
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL *size) override;
    STDMETHODIMP Advise(IAdviseSink *sink, DWORD *cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumAdvise(IEnumSTATDATA **advises) override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD *status) override;
    STDMETHODIMP SetColorScheme(LOGPALETTE *) override { return E_NOTIMPL; }

    // --- IOleWindow (of both in-place interfaces)
    STDMETHODIMP GetWindow(HWND *window) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // --- IOleInPlaceObject
    STDMETHODIMP InPlaceDeactivate() override;
    STDMETHODIMP UIDeactivate() override;
    STDMETHODIMP SetObjectRects(LPCRECT position, LPCRECT clip) override;
    STDMETHODIMP ReactivateAndUndo() override { return INPLACE_E_NOTUNDOABLE; }
    // --- IOleInPlaceActiveObject
    STDMETHODIMP TranslateAccelerator(LPMSG) override { return S_FALSE; }
    STDMETHODIMP OnFrameWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnDocWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow *, BOOL) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }

    // --- IOleControl: no mnemonic, no ambient property it keeps but the user mode.
    STDMETHODIMP GetControlInfo(CONTROLINFO *info) override;
    STDMETHODIMP OnMnemonic(MSG *) override { return S_OK; }
    STDMETHODIMP OnAmbientPropertyChange(DISPID dispid) override;
    STDMETHODIMP FreezeEvents(BOOL freeze) override;

    // --- IViewObject2
    STDMETHODIMP Draw(DWORD aspect, LONG, void *, DVTARGETDEVICE *, HDC, HDC dc, LPCRECTL bounds, LPCRECTL,
                      BOOL(STDMETHODCALLTYPE *)(ULONG_PTR), ULONG_PTR) override;
    STDMETHODIMP GetColorSet(DWORD, LONG, void *, DVTARGETDEVICE *, HDC, LOGPALETTE **colors) override;
    STDMETHODIMP Freeze(DWORD, LONG, void *, DWORD *) override { return E_NOTIMPL; }
    STDMETHODIMP Unfreeze(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink *sink) override;
    STDMETHODIMP GetAdvise(DWORD *aspects, DWORD *flags, IAdviseSink **sink) override;
    STDMETHODIMP GetExtent(DWORD aspect, LONG, DVTARGETDEVICE *, LPSIZEL size) override;

    // --- IQuickActivate
    STDMETHODIMP QuickActivate(QACONTAINER *container, QACONTROL *control) override;
    STDMETHODIMP SetContentExtent(LPSIZEL size) override { return SetExtent(DVASPECT_CONTENT, size); }
    STDMETHODIMP GetContentExtent(LPSIZEL size) override { return GetExtent(DVASPECT_CONTENT, size); }

private:
    HRESULT activate(IOleClientSite *site, bool ui, HWND parent, LPCRECT rect);
    void read_user_mode();
    void show_properties(HWND owner);

    IUnknown *outer_;
    EventSource &events_;
    IOleClientSite *site_ = nullptr;
    IOleInPlaceSite *in_place_site_ = nullptr;  // while in place
    IOleInPlaceFrame *frame_ = nullptr;         // while UI-active
    IOleAdviseHolder *advise_holder_ = nullptr;
    IAdviseSink *view_sink_ = nullptr;
    DWORD view_aspects_ = 0, view_flags_ = 0;
    HWND window_ = nullptr;
    bool ui_active_ = false;
    bool user_mode_ = true;
    unsigned frozen_ = 0;
    SIZEL extent_ = {2646, 1323};  // 100 x 50 pixels at 96 per inch, in HIMETRIC
};

}  // namespace korvane::com
