// windows/event_source.cpp - the control's default source _DKorvaneEvents: one connection
// point that takes a host's sinks and releases them; the control fires no event, so nothing
// is ever called on a sink.
#include "component/windows/embedding.hpp"
#include "component/windows/enumerator.hpp"
#include "korvane_h.h"

#include <olectl.h>

namespace korvane::com {

EventSource::~EventSource() {
    for (CONNECTDATA &sink : sinks_) sink.pUnk->Release();
}

void *EventSource::find(REFIID iid) noexcept {
    if (iid != IID_IConnectionPointContainer) return nullptr;
    return static_cast<IConnectionPointContainer *>(this);
}

HRESULT EventSource::connect(IUnknown *sink, DWORD *cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IUnknown *events = nullptr;
    if (FAILED(sink->QueryInterface(DIID__DKorvaneEvents, reinterpret_cast<void **>(&events))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&events))))
        return CONNECT_E_CANNOTCONNECT;
    try {
        sinks_.push_back(CONNECTDATA{events, next_cookie_});
    } catch (...) {
        events->Release();
        return E_OUTOFMEMORY;
    }
    *cookie = next_cookie_++;
    return S_OK;
}

STDMETHODIMP EventSource::EnumConnectionPoints(IEnumConnectionPoints **points) {
    if (!points) return E_POINTER;
    *points = Enumerator<IEnumConnectionPoints, IConnectionPoint *, InterfaceItems<IConnectionPoint *>>::make(
        {static_cast<IConnectionPoint *>(&point_)});
    return *points ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP EventSource::FindConnectionPoint(REFIID iid, IConnectionPoint **point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (iid != DIID__DKorvaneEvents) return CONNECT_E_NOCONNECTION;
    *point = &point_;
    point_.AddRef();
    return S_OK;
}

STDMETHODIMP EventSource::Point::QueryInterface(REFIID iid, void **object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP EventSource::Point::GetConnectionInterface(IID *iid) {
    if (!iid) return E_POINTER;
    *iid = DIID__DKorvaneEvents;
    return S_OK;
}

STDMETHODIMP EventSource::Point::GetConnectionPointContainer(IConnectionPointContainer **container) {
    if (!container) return E_POINTER;
    *container = owner_;
    owner_->AddRef();
    return S_OK;
}

STDMETHODIMP EventSource::Point::Unadvise(DWORD cookie) {
    auto &sinks = owner_->sinks_;
    for (auto at = sinks.begin(); at != sinks.end(); ++at)
        if (at->dwCookie == cookie) {
            IUnknown *sink = at->pUnk;
            sinks.erase(at);
            sink->Release();  // last: the sink may release the control in turn
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP EventSource::Point::EnumConnections(IEnumConnections **connections) {
    if (!connections) return E_POINTER;
    *connections = Enumerator<IEnumConnections, CONNECTDATA, ConnectionItems>::make(owner_->sinks_);
    return *connections ? S_OK : E_OUTOFMEMORY;
}

}  // namespace korvane::com
