// form_host.cpp - a form host of korvane.dll, as a form-based program (a Visual Basic, Delphi
// or MFC dialog) places the control, run under Wine by scripts/windows-ci.sh:
//   korvane_form_host.exe DEVICE KEY MEDIA_FOLDER SYNC_TIME close|photo
// It makes a window, places the control in it (status bits first, the client site, then
// in-place activation), connects a sink to the event source, runs the VBScript host's session
// through IDispatch (the same calls, the same results, so the service's store checks alike),
// draws the control as a designer and as a running form would, saves and reloads its state
// through a stream and a property bag, quick-activates a second control, opens the property
// page through the properties verb, then lets go of all and checks that nothing is held: not
// the site, not the sink, no window, and the module can unload.
// "close": the host closes the property frame itself once it has looked at it. "photo": it
// shows the control at design time and waits for Return twice (the script photographs the
// form and the frame, then presses Return). Prints one line per check and closes with "N passed,
// N failed".
#include "korvane_h.h"

#include <windows.h>
#include <commctrl.h>
#include <ocidl.h>
#include <olectl.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Process-wide tallies that check() alone changes. wmain prints them at the end and takes the exit
// code from `failed`, so a failure that does not pass through check() would leave the run green.
int passed = 0;
int failed = 0;

// The first call asks for the size with the terminator counted: L"ab" gives n = 3, so the string
// gets 2 characters. The second call writes 3 bytes, the last being a zero over the string's own
// terminator. Empty text gives n = 1 and a failed conversion n = 0; both return an empty string
// without a second call.
std::string narrow(const std::wstring &text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string hex(HRESULT hr) {
    // "0x", eight digits and the terminator need 11 characters, so 16 are enough for any HRESULT.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Counts and prints one result and hands `ok` back, so that a caller can stop when the rest
// depends on it, as run() does for the window and the control.
bool check(const std::string &what, bool ok, const std::string &detail = {}) {
    (ok ? passed : failed)++;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    // Flushed after each line so that the results so far are still in the log if a later call
    // crashes or hangs the process.
    std::fflush(stdout);
    return ok;
}

template <class Interface>
void release(Interface *&pointer) {
    if (pointer) pointer->Release();
    pointer = nullptr;
}

// A COM object of the host whose references are counted, so that the end can show that the
// control let go of every one it took.
template <class... Interfaces>
class Counted : public Interfaces... {
public:
    ULONG references() const { return references_; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    // Only counts down and never deletes, because the objects are locals. They must outlive
    // whatever the control still holds on them, which is why run() declares the site and the sink
    // before it creates the control.
    STDMETHODIMP_(ULONG) Release() override { return --references_; }  // lives on the host's stack

private:
    // The one reference at the start is the host's own. A count of 1 therefore means that nobody
    // else holds the object, and the checks at the end compare with exactly that number.
    ULONG references_ = 1;
};

// --- The form: the window, the control's site, its in-place frame, the ambient properties -------

class Site final : public Counted<IOleClientSite, IOleInPlaceSite, IOleInPlaceFrame, IDispatch> {
public:
    explicit Site(HWND form) : form_(form) {}
    // What the host answers for the UserMode ambient property, read afresh at each Invoke.
    // Changing it has no effect on a control that has cached the value until
    // OnAmbientPropertyChange tells it to ask again, as check_drawing does.
    bool user_mode = true;
    int activations = 0, deactivations = 0, ui_activations = 0;
    // In client coordinates of the form. It is handed to DoVerb, returned from GetWindowContext
    // and compared with the control's real window, and form_procedure draws its sunken edge 2
    // pixels outside it, so the edge must be changed along with it.
    RECT position{20, 40, 120, 90};

    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        // Each base has its own vtable pointer, so the cast picks the right one for the interface
        // asked. IUnknown is reachable through four bases and must give the same pointer every
        // time, since COM compares identity by it; here it is the IOleClientSite one.
        if (iid == IID_IUnknown || iid == IID_IOleClientSite) *object = static_cast<IOleClientSite *>(this);
        else if (iid == IID_IOleWindow || iid == IID_IOleInPlaceSite) *object = static_cast<IOleInPlaceSite *>(this);
        else if (iid == IID_IOleInPlaceUIWindow || iid == IID_IOleInPlaceFrame)
            *object = static_cast<IOleInPlaceFrame *>(this);
        else if (iid == IID_IDispatch) *object = static_cast<IDispatch *>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        // The caller owns the reference it gets. Counted overrides AddRef for all the bases at
        // once, so one counter serves whichever interface was handed out.
        AddRef();
        return S_OK;
    }
    // IOleClientSite
    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker **moniker) override {
        if (moniker) *moniker = nullptr;
        return E_NOTIMPL;
    }
    // The form offers no container object. The out pointer is cleared before the failure is
    // returned, as COM expects, so the caller is not left with a stray value.
    STDMETHODIMP GetContainer(IOleContainer **container) override {
        if (container) *container = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    // IOleWindow
    STDMETHODIMP GetWindow(HWND *window) override {
        *window = form_;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // IOleInPlaceSite
    STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnInPlaceActivate() override {
        ++activations;
        return S_OK;
    }
    STDMETHODIMP OnUIActivate() override {
        ++ui_activations;
        return S_OK;
    }
    // Describes where the control is to live. The site plays the frame as well, and a null
    // document window tells the control that the frame is the document window too. The same
    // rectangle serves as position and clip, so nothing of the control is cut off.
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame **frame, IOleInPlaceUIWindow **document, LPRECT pos, LPRECT clip,
                                  LPOLEINPLACEFRAMEINFO info) override {
        *frame = this;
        // The frame pointer goes out as a counted reference that the control must release. If it
        // kept it, the site's count would stay above 1 and the last checks of run() would fail.
        AddRef();
        *document = nullptr;
        *pos = position;
        *clip = position;
        info->fMDIApp = FALSE;
        info->hwndFrame = form_;
        info->haccel = nullptr;
        info->cAccelEntries = 0;
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override {
        ++deactivations;
        return S_OK;
    }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }
    // IOleInPlaceUIWindow, IOleInPlaceFrame: no border space, menus or status line to share.
    STDMETHODIMP GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
    // Keeps the object that the control announces when it becomes UI-active; null means that it is
    // active no longer.
    STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject *object, LPCOLESTR) override {
        // The new object is referenced before the old one is released, so that being given the
        // same object twice cannot drop its last reference in between.
        if (object) object->AddRef();
        release(active_);
        active_ = object;
        return S_OK;
    }
    STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return S_OK; }
    STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    STDMETHODIMP RemoveMenus(HMENU) override { return S_OK; }
    STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
    // S_FALSE says that the keystroke was not used, so the control goes on handling it itself.
    STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }
    // IDispatch: the ambient properties; UserMode is the only one answered.
    STDMETHODIMP GetTypeInfoCount(UINT *count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *result, EXCEPINFO *,
                        UINT *) override {
        // Other ambient properties are reported as not found, which leaves the control to its own
        // defaults.
        if (dispid != DISPID_AMBIENT_USERMODE || !result) return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_BOOL;
        result->boolVal = user_mode ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    bool holds_active_object() const { return active_ != nullptr; }

private:
    HWND form_;
    // A counted reference, held from SetActiveObject with an object until SetActiveObject with
    // null. While it is set the control cannot reach a count of zero.
    IOleInPlaceActiveObject *active_ = nullptr;
};

// A sink for _DKorvaneEvents: counts what is called on it (the control fires nothing).
class Sink final : public Counted<IDispatch> {
public:
    // Counts IDispatch calls, type information queries included, but not QueryInterface or the
    // reference calls, which connecting makes by itself. That is why run() can still demand zero
    // after the session.
    int calls = 0;
    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        // The dispatch interface of the events is answered with the plain IDispatch pointer, since
        // a dispinterface adds no vtable slots of its own. Without this IID a connection point
        // that asks for exactly the event interface would turn the sink down.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DKorvaneEvents) {
            *object = static_cast<IDispatch *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetTypeInfoCount(UINT *count) override {
        ++calls;
        *count = 0;
        return S_OK;
    }
    // The comma counts the call first and then yields the error as the returned value.
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return ++calls, E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return ++calls, E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
        ++calls;
        return S_OK;
    }
};

// A property bag as a form file keeps one: names and values.
class Bag final : public Counted<IPropertyBag> {
public:
    // The bag owns these variants: Write stores copies and the destructor clears them, which frees
    // any strings inside.
    std::map<std::wstring, VARIANT> values;
    ~Bag() {
        for (auto &entry : values) VariantClear(&entry.second);
    }
    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IPropertyBag) {
            *object = static_cast<IPropertyBag *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The caller states the type it wants in value->vt and gets the stored value converted to it;
    // VT_EMPTY takes the value as it is. An unknown name gives E_INVALIDARG, by which a control
    // knows that the property was never saved.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT *value, IErrorLog *) override {
        const auto found = values.find(name);
        if (found == values.end()) return E_INVALIDARG;
        // Taken before VariantClear, which resets the type to VT_EMPTY and would lose what the
        // caller asked for.
        const VARTYPE wanted = value->vt;
        VariantClear(value);
        HRESULT hr = VariantCopy(value, &found->second);
        if (SUCCEEDED(hr) && wanted != VT_EMPTY && wanted != value->vt) hr = VariantChangeType(value, value, 0, wanted);
        return hr;
    }
    STDMETHODIMP Write(LPCOLESTR name, VARIANT *value) override {
        // A new name gets a zeroed VARIANT, which is VT_EMPTY and may be cleared. Writing a name
        // again frees the earlier value before the new copy goes in, so the map keeps one entry
        // per name.
        VARIANT &slot = values[name];
        VariantClear(&slot);
        return VariantCopy(&slot, value);
    }
};

// --- The session through IDispatch, late-bound by name as a form's code calls it ---------------

struct Arg {
    // `value` counts for text alone, and `number_value` for number and picture, where it is the
    // picture's number. The device, the key and the media paths come from the command line, so the
    // table only marks their places and to_variant fills them in.
    enum Kind { text, number, null, picture, video, missing, key, device } kind;
    const wchar_t *value = L"";
    LONG number_value = 0;
};
Arg T(const wchar_t *v) { return {Arg::text, v}; }
Arg N(LONG v) { return {Arg::number, L"", v}; }
const Arg kNull{Arg::null}, kDevice{Arg::device}, kKey{Arg::key}, kVideo{Arg::video}, kMissing{Arg::missing};
Arg P(LONG n) { return {Arg::picture, L"", n}; }

// What a call must give: the text itself, a text that starts so (and holds `also`), the login's
// reply with a session id of nine digits, or a failed dispatch call with this status.
struct Expect {
    // `text` is compared for exact and prefix, `also` for prefix alone, and `hr` for
    // dispatch_error alone. The other kinds demand that the call itself return S_OK, even when the
    // reply text carries an error code.
    enum Kind { exact, prefix, login, dispatch_error } kind;
    std::wstring text;
    std::wstring also;
    HRESULT hr = S_OK;
};
Expect Is(std::wstring t) { return {Expect::exact, std::move(t), {}}; }
const Expect kLogin{Expect::login, {}, {}};
Expect Starts(std::wstring t, std::wstring also = {}) { return {Expect::prefix, std::move(t), std::move(also)}; }

// One call and what it must give. The arguments stand in the order of the method's parameters;
// run_session turns them round. `label` is only printed, so one method can appear in several rows
// with different cases.
struct SessionRow {
    const wchar_t *method;
    std::vector<Arg> args;
    Expect expect;
    const char *label;
};

// The VBScript host's session (session.vbs), call for call.
std::vector<SessionRow> session_rows(const std::wstring &sync_time) {
    const std::vector<Arg> none;
    return {
        {L"QuerySyncTime", none, Starts(L"8199^"), "QuerySyncTime before InitTrans"},
        {L"InitTrans", {kDevice, kKey}, kLogin, "InitTrans"},
        {L"QuerySyncTime", none, Is(L"0000^" + sync_time), "QuerySyncTime"},
        {L"QueryLimitSpeed", {kDevice, T(L"01"), T(L"K33")}, Is(L"0000^60"), "QueryLimitSpeed"},
        {L"QueryViolateSpeed", {kDevice, T(L"01"), T(L"K33")}, Is(L"0000^66"), "QueryViolateSpeed"},
        {L"WriteDeviceStatus", {kDevice, T(L"2026-12-16 08:00:00"), T(L"0"), T(L"0"), T(L"0"), T(L"0"), T(L"21.5")},
         Is(L"0000^OK"), "WriteDeviceStatus"},
        {L"WriteVehicleInfo",
         {kDevice, T(L"V001"), T(L"01"), T(L"01"), T(L"1"), T(L"AB1234"), T(L"02"), T(L"2026-12-16 08:00:01"), T(L""),
          T(L""), N(92), N(60), N(0), T(L""), T(L""), N(450), T(L"2"), T(L"K33"), P(1), T(L""), T(L""), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L"0"), T(L"1")},
         Is(L"0000^OK"), "WriteVehicleInfo"},
        {L"WriteFlux", {kDevice, T(L"01"), T(L"1"), T(L"2026-12-16 08:00:00"), T(L"2026-12-16 08:05:00"), T(L"42")},
         Is(L"0000^OK"), "WriteFlux (lFlux as the text \"42\")"},
        {L"SyncWriteVehicleInfo",
         {kDevice, T(L"V002"), T(L"01"), T(L"01"), T(L"2"), T(L"AB5678"), T(L"02"), T(L"2026-12-16 08:00:02"), T(L""),
          T(L""), N(88), N(60), N(0), T(L""), T(L""), N(420), T(L"2"), T(L"K33"), P(1), P(2), P(3), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L"0"), T(L"1")},
         Is(L"0000^OK"), "SyncWriteVehicleInfo (3 pictures)"},
        {L"WriteAlarmInfo",
         {kDevice, T(L"01"), T(L"north"), T(L"AB9999"), T(L"02"), T(L"2026-12-16 08:00:03"), T(L"r1"), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L""), T(L"2026-12-16 08:00:04"), T(L"stolen"), T(L"1"), T(L"S01"), T(L"2"),
          T(L"P01"), T(L"Main St"), T(L""), T(L""), T(L"")},
         Is(L"0000^OK"), "WriteAlarmInfo"},
        {L"WriteMoveEPVInfo",
         {kDevice, T(L"V003"), T(L"02"), T(L"01"), T(L"1"), T(L"AB4321"), T(L"02"), T(L"2026-12-16 08:00:05"),
          T(L"P02"), T(L"Ring Rd"), N(-1), N(60), N(0), T(L"1303"), T(L""), N(0), T(L"2"), T(L"K33"), P(1), T(L""),
          T(L""), T(L""), T(L""), T(L""), T(L""), T(L""), T(L"1"), T(L"1")},
         Is(L"0000^OK"), "WriteMoveEPVInfo (lSpeed -1)"},
        {L"WriteEnvStatus", {T(L"E01"), T(L"T01"), T(L"1"), kKey}, Is(L"0000^OK"), "WriteEnvStatus"},
        {L"NWriteDeviceStatus", {kDevice, T(L"0"), T(L"0"), T(L"0"), T(L"22.0"), T(L""), T(L""), T(L"")},
         Is(L"0000^OK"), "NWriteDeviceStatus"},
        {L"WriteEPVBaseInfo",
         {kDevice, T(L"V004"), T(L"01"), T(L"01"), T(L"1"), T(L"AB1111"), T(L"02"), T(L"2026-12-16 08:00:06"), T(L""),
          T(L""), N(70), N(60), N(0), T(L""), T(L""), N(400), T(L"2"), T(L"K33"), P(1), T(L""), T(L""), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L"1")},
         Is(L"0000^OK"), "WriteEPVBaseInfo"},
        {L"WriteVioInfo",
         {kDevice, T(L"V005"), T(L"01"), T(L"01"), T(L"1"), T(L"AB2222"), T(L"02"), T(L"2026-12-16 08:00:07"), T(L""),
          T(L""), N(99), N(60), N(0), T(L"1303"), T(L""), N(430), T(L"2"), T(L"K33"), P(1), T(L""), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L""), T(L"1"), T(L"P03"), T(L"Bridge"), T(L""), T(L""), T(L"")},
         Is(L"0000^OK"), "WriteVioInfo"},
        {L"NWriteVehicleInfo",
         {kDevice, T(L"V006"), T(L"01"), T(L"01"), T(L"1"), T(L"AB3333"), T(L"02"), T(L"2026-12-16 08:00:08"), T(L""),
          T(L""), N(65), N(60), N(0), T(L""), T(L""), N(410), T(L"2"), T(L"K33"), P(1), T(L""), T(L""), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L"0"), T(L"1"), T(L"W"), T(L""), T(L""), T(L"")},
         Is(L"0000^OK"), "NWriteVehicleInfo"},
        {L"NSyncWriteVehicleInfo",
         {kDevice, T(L"V007"), T(L"01"), T(L"01"), T(L"1"), T(L"AB4444"), T(L"02"), T(L"2026-12-16 08:00:09"), T(L""),
          T(L""), N(61), N(60), N(0), T(L""), T(L""), N(415), T(L"2"), T(L"K33"), T(L""), T(L""), T(L""), T(L""),
          T(L""), T(L""), P(1), T(L""), T(L"0"), T(L"1"), T(L"B"), T(L""), T(L""), T(L"")},
         Is(L"0000^OK"), "NSyncWriteVehicleInfo (only the seventh picture)"},
        {L"writeMobileEPVInfo",
         {kDevice, T(L"V008"), T(L"03"), T(L"01"), T(L"north"), T(L"1"), T(L"AB5555"), T(L"02"),
          T(L"2026-12-16 08:00:10"), T(L""), T(L""), T(L"P04"), T(L"Hill Rd"), N(77), N(60), N(0), T(L"1303"), T(L""),
          N(440), T(L"2"), T(L"K33"), P(1), P(2), T(L""), T(L""), T(L""), T(L""), kVideo, T(L""), T(L"1"), T(L"1"),
          T(L"D01"), T(L"S01"), N(12), N(300), T(L"R"), T(L"PC01"), T(L"320105"), T(L"13800000000"), T(L"X01"),
          T(L"Li"), T(L"C01"), T(L""), T(L""), T(L"")},
         Is(L"0000^OK"), "writeMobileEPVInfo (2 pictures and the video)"},
        {L"WriteVehicleInfo",
         {kNull, T(L"V009"), T(L"01"), T(L"01"), T(L"1"), T(L"AB0000"), T(L"02"), T(L"2026-12-16 08:00:11"), T(L""),
          T(L""), N(92), N(60), N(0), T(L""), T(L""), N(450), T(L"2"), T(L"K33"), T(L""), T(L""), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L""), T(L"0"), T(L"1")},
         Is(L"4100^lpszDeviceId"), "WriteVehicleInfo (lpszDeviceId Null)"},
        {L"WriteFlux", {kDevice, T(L"01"), kNull, T(L""), T(L""), N(1)}, Is(L"4100^lpszDriveWayId"),
         "WriteFlux (byDriveWayId Null)"},
        {L"writeMobileEPVInfo",
         {kDevice, T(L"V010"), T(L"03"), T(L"01"), T(L"north"), T(L"1"), T(L"AB5555"), T(L"02"),
          T(L"2026-12-16 08:00:12"), T(L""), T(L""), T(L"P04"), T(L"Hill Rd"), N(77), N(60), N(0), T(L"1303"), T(L""),
          N(440), T(L"2"), T(L"K33"), T(L""), T(L""), T(L""), T(L""), T(L""), T(L""), kNull, T(L""), T(L"1"), T(L"1"),
          T(L"D01"), T(L"S01"), N(12), N(300), T(L"R"), T(L"PC01"), T(L"320105"), T(L"13800000000"), T(L"X01"),
          T(L"Li"), T(L"C01"), T(L""), T(L""), T(L"")},
         Is(L"2100^lpszVideoLocalPath1"), "writeMobileEPVInfo (lpszVideoLocalPath1 Null)"},
        {L"SyncWriteVehicleInfo",
         {kDevice, T(L"V011"), T(L"01"), T(L"01"), T(L"2"), T(L"AB5678"), T(L"02"), T(L"2026-12-16 08:00:13"), T(L""),
          T(L""), N(88), N(60), N(0), T(L""), T(L""), N(420), T(L"2"), T(L"K33"), kMissing, T(L""), T(L""), T(L""),
          T(L""), T(L""), T(L""), T(L""), T(L"0"), T(L"1")},
         Starts(L"8199^", L"missing.jpg"), "SyncWriteVehicleInfo (missing file)"},
        {L"WriteFlux", {kDevice, T(L"01"), T(L"1"), T(L""), T(L""), T(L"many")},
         {Expect::dispatch_error, L"", L"", DISP_E_TYPEMISMATCH}, "WriteFlux (lFlux \"many\": type mismatch)"},
        {L"CloseTrans", none, Is(L"0000^OK"), "CloseTrans"},
        {L"QueryLimitSpeed", {kDevice, T(L"01"), T(L"K33")}, Starts(L"E021^"), "QueryLimitSpeed after CloseTrans"},
    };
}

struct Session {
    std::wstring device, key, media;
};

// Builds one argument in the type a script would pass: a long, Null or a string. The caller owns
// the result and must VariantClear it.
VARIANT to_variant(const Arg &arg, const Session &s) {
    VARIANT v;
    VariantInit(&v);
    std::wstring text;
    switch (arg.kind) {
        case Arg::number:
            v.vt = VT_I4;
            v.lVal = arg.number_value;
            return v;
        // Null is a type of its own and not an empty string. The rows that expect a parameter's
        // name in the reply rely on the difference.
        case Arg::null: v.vt = VT_NULL; return v;
        case Arg::text: text = arg.value; break;
        case Arg::device: text = s.device; break;
        case Arg::key: text = s.key; break;
        // P(2) with the media folder C:\m becomes C:\m\pic2.jpg, so the folder must hold pic1.jpg
        // to pic3.jpg for the rows to work.
        case Arg::picture: text = s.media + L"\\pic" + std::to_wstring(arg.number_value) + L".jpg"; break;
        case Arg::video: text = s.media + L"\\clip.avi"; break;
        case Arg::missing: text = s.media + L"\\missing.jpg"; break;
    }
    v.vt = VT_BSTR;
    // Allocated by length, so empty text gives a real BSTR of length zero and not a null pointer.
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return v;
}

// Plays the rows in order and goes on after a failure, so the printed table always has a line for
// each row. The whole table adds a single check to the tallies, whatever the number of rows that
// went wrong.
void run_session(IDispatch *control, const Session &s, const std::wstring &sync_time) {
    int ok = 0;
    const std::vector<SessionRow> rows = session_rows(sync_time);
    for (const SessionRow &row : rows) {
        // A copy, because GetIDsOfNames takes pointers to writable characters while the table
        // holds literals.
        std::wstring name = row.method;
        LPOLESTR names[] = {name.data()};
        DISPID dispid = DISPID_UNKNOWN;
        // The name is looked up anew for each row, as late-bound code does. If the lookup fails,
        // its HRESULT stays in `hr`, the call is skipped and the row is judged by that status.
        HRESULT hr = control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
        std::vector<VARIANT> args;
        // DISPPARAMS wants the last argument first. For QueryLimitSpeed, args[0] is "K33", args[1]
        // is "01" and args[2] is the device.
        for (auto at = row.args.rbegin(); at != row.args.rend(); ++at) args.push_back(to_variant(*at, s));
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        VARIANT result;
        VariantInit(&result);
        if (SUCCEEDED(hr))
            hr = control->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                 nullptr);
        // Copied out before the variant is cleared, since clearing frees the BSTR. A result that
        // is not a string counts as empty text.
        const std::wstring text = result.vt == VT_BSTR && result.bstrVal ? result.bstrVal : L"";
        VariantClear(&result);
        // Invoke leaves the arguments with the caller, so their strings are freed here, whether
        // the call was made or not.
        for (VARIANT &v : args) VariantClear(&v);
        bool good = false;
        switch (row.expect.kind) {
            case Expect::exact: good = hr == S_OK && text == row.expect.text; break;
            case Expect::prefix:
                // rfind with position 0 can only match at the very start, which makes it a prefix
                // test that does not search the rest.
                good = hr == S_OK && text.rfind(row.expect.text, 0) == 0 &&
                       (row.expect.also.empty() || text.find(row.expect.also) != std::wstring::npos);
                break;
            case Expect::login:
                // "0000^" takes 5 characters and the session id 9, which makes 14. The search for
                // anything but a digit starts at 5, just behind the caret.
                good = hr == S_OK && text.size() == 14 && text.rfind(L"0000^", 0) == 0 &&
                       text.find_first_not_of(L"0123456789", 5) == std::wstring::npos;
                break;
            case Expect::dispatch_error: good = hr == row.expect.hr; break;
        }
        std::printf("| %s | %s | %s |\n", row.label, hr == S_OK ? narrow(text).c_str() : hex(hr).c_str(),
                    good ? "ok" : "FAILED");
        if (good) ++ok;
    }
    check("the VBScript host's session through IDispatch, every result the same",
          ok == static_cast<int>(rows.size()), std::to_string(ok) + " of " + std::to_string(rows.size()));
}

// --- Drawing ----------------------------------------------------------------------------------------

// Whether IViewObject::Draw changes a white bitmap: the control's icon at design time,
// nothing at run time.
bool draws_something(IViewObject2 *view) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made compatible with the screen and not with `dc`: a new memory DC holds a monochrome bitmap
    // of one pixel, so asking it would give a black and white bitmap.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 100, 50);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT area{0, 0, 100, 50};
    // A new bitmap's content is undefined, so it is painted white first; otherwise leftovers could
    // pass for a drawing.
    FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const RECTL bounds{0, 0, 100, 50};
    view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
    bool changed = false;
    // Both loops stop at the first changed pixel. The mask keeps the three colour bytes of the
    // COLORREF and drops the high one.
    for (int y = 0; y < 50 && !changed; ++y)
        for (int x = 0; x < 100 && !changed; ++x) changed = (GetPixel(dc, x, y) & 0xFFFFFF) != 0xFFFFFF;
    // The old bitmap goes back first, because a bitmap that is still selected into a DC cannot be
    // deleted.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return changed;
}

struct DrawRow {
    bool user_mode;
    bool drawn;
    const char *what;
};
constexpr DrawRow kDrawRows[] = {
    {false, true, "at design time the control draws its icon"},
    {true, false, "at run time it draws nothing (the status bits do not make it invisible: its window stays)"},
};

// Switches the one activated control between design and run time through the site's ambient
// property and checks what it draws in each. It must be given the site that the control was placed
// in, since the control asks that site for UserMode.
void check_drawing(IUnknown *control, Site &site, HWND control_window) {
    IViewObject2 *view = nullptr;
    IOleControl *ole_control = nullptr;
    control->QueryInterface(IID_IViewObject2, reinterpret_cast<void **>(&view));
    control->QueryInterface(IID_IOleControl, reinterpret_cast<void **>(&ole_control));
    if (!check("IViewObject2 and IOleControl", view && ole_control)) {
        // One of the two may have been obtained although the other was not, so both are released.
        release(view);
        release(ole_control);
        return;
    }
    const bool mode = site.user_mode;
    for (const DrawRow &row : kDrawRows) {
        site.user_mode = row.user_mode;
        // The control is told that the property changed and then reads the new value from the
        // site. `user_mode` must be set before this call, or the control would read the old one.
        ole_control->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE);
        // The window must be visible in both modes; only what Draw paints may differ.
        check(row.what, draws_something(view) == row.drawn && IsWindowVisible(control_window));
    }
    // The form's own mode is put back and announced, because in photo mode the form is
    // photographed after this and must still show the control at design time.
    site.user_mode = mode;
    ole_control->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE);
    SIZEL extent{};
    check("the view's extent is the object's", view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &extent) == S_OK &&
                                                   extent.cx > 0 && extent.cy > 0);
    release(view);
    release(ole_control);
}

// --- Persistence ------------------------------------------------------------------------------------

void check_persistence(IUnknown *control, IUnknown *second) {
    IPersistStreamInit *from = nullptr, *to = nullptr;
    control->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void **>(&from));
    second->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void **>(&to));
    IStream *stream = nullptr;
    // TRUE ties the memory to the stream, so releasing the stream frees both.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    const bool saved = from && stream && from->Save(stream, TRUE) == S_OK;
    STATSTG stat{};
    // STATFLAG_NONAME leaves the name out, so there is no string to free afterwards.
    if (stream) stream->Stat(&stat, STATFLAG_NONAME);
    LARGE_INTEGER zero{};
    unsigned char bytes[8] = {};
    ULONG got = 0;
    if (stream) {
        // Save leaves the position at the end of what it wrote. Without going back to the start,
        // Read would get nothing.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        stream->Read(bytes, sizeof bytes, &got);
    }
    // The number 0x00030006 with its low byte first, then four zero bytes; the property bag holds
    // the same number as _Version. Only 8 bytes are read back, so the check on the stream's size
    // is what rules out anything longer.
    const unsigned char stamp[8] = {0x06, 0x00, 0x03, 0x00, 0, 0, 0, 0};
    check("saved after the session: the version stamp alone, no session id or endpoint URL",
          saved && stat.cbSize.QuadPart == 8 && got == 8 && std::memcmp(bytes, stamp, 8) == 0,
          std::to_string(stat.cbSize.QuadPart) + " bytes");
    // The comparison has moved the position past the stamp, and Load has to begin at it.
    if (stream) stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    check("reloaded into a second control", to && stream && to->Load(stream) == S_OK);
    release(stream);
    release(from);
    release(to);

    IPersistPropertyBag *bag_from = nullptr, *bag_to = nullptr;
    control->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void **>(&bag_from));
    second->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void **>(&bag_to));
    Bag bag;
    const bool bag_saved = bag_from && bag_from->Save(&bag, TRUE, TRUE) == S_OK;
    const auto version = bag.values.find(L"_Version");
    check("saved to a property bag: _Version 0x00030006 and nothing else",
          bag_saved && bag.values.size() == 1 && version != bag.values.end() && version->second.vt == VT_I4 &&
              version->second.lVal == 0x00030006);
    check("the property bag reloads into the second control", bag_to && bag_to->Load(&bag, nullptr) == S_OK);
    // The bag is a local of this function, so the controls must have let go of it by now; one that
    // kept it would point to a dead object.
    check("the bag is not held", bag.references() == 1);
    release(bag_from);
    release(bag_to);
}

// --- The property page through the verb -------------------------------------------------------------

// Looks, from another thread, for the property frame the verb opens: a window of the host's
// thread other than the form, holding the page's sentence under the tab "General".
struct FrameWatch {
    DWORD thread = 0;
    HWND form = nullptr;
    bool close = true;
    std::atomic<bool> done{false};
    std::wstring title;
    bool sentence = false, tab = false;
};

// Called for every descendant of a window, since EnumChildWindows also goes into children of
// children; that is how a label on a page inside the frame is reached. It only sets flags and
// always goes on, because the sentence and the tab belong to different windows.
BOOL CALLBACK look_at_child(HWND child, LPARAM data) {
    auto *watch = reinterpret_cast<FrameWatch *>(data);
    wchar_t text[256] = {};
    GetWindowTextW(child, text, 256);
    if (std::wstring(text) == L"The Korvane Control has no properties to set.") watch->sentence = true;
    wchar_t class_name[64] = {};
    GetClassNameW(child, class_name, 64);
    if (lstrcmpiW(class_name, L"SysTabControl32") == 0) {
        TCITEMW item{};
        wchar_t caption[64] = {};
        item.mask = TCIF_TEXT;
        item.pszText = caption;
        item.cchTextMax = 64;
        // Asks for the first tab's caption. The message carries a pointer to `item`, which works
        // here because the tab control lives in this same process.
        if (SendMessageW(child, TCM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)) && std::wstring(caption) == L"General")
            watch->tab = true;
    }
    return TRUE;
}

// Called for each top-level window of the host's thread. The form and hidden windows are passed
// over, and TRUE goes on to the next window. Once the sentence has been found, the title is kept
// and FALSE ends the search.
BOOL CALLBACK find_frame(HWND window, LPARAM data) {
    auto *watch = reinterpret_cast<FrameWatch *>(data);
    if (window == watch->form || !IsWindowVisible(window)) return TRUE;
    EnumChildWindows(window, look_at_child, data);
    if (!watch->sentence) return TRUE;
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    watch->title = title;
    // Posted and not sent, so the watcher does not wait while the frame closes.
    if (watch->close) PostMessageW(window, WM_CLOSE, 0, 0);
    return FALSE;
}

// Looks ten times a second for at most 60 seconds (600 times 100 ms) and stops once the sentence
// is seen. The tab therefore has to be found no later than in that same pass. `done` is set on
// either way out and does not mean that the frame was found.
DWORD WINAPI watch_frame(void *data) {
    auto *watch = static_cast<FrameWatch *>(data);
    // A bound on the wait, not a measure: a frame that never shows fails the check below.
    for (int i = 0; i < 600 && !watch->sentence; ++i) {
        Sleep(100);
        EnumThreadWindows(watch->thread, find_frame, reinterpret_cast<LPARAM>(watch));
    }
    watch->done = true;
    return 0;
}

// Pumps the form's messages until Return is pressed (the photographer's sign), bounded.
void wait_for_return() {
    const ULONGLONG until = GetTickCount64() + 120000;
    MSG message;
    while (GetTickCount64() < until) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Tested before the message is dispatched, so it works whichever window of this thread
            // has the focus, and that Return is not passed on.
            if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN) return;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Sleeps until a message comes in, but for at most 100 ms, so that the deadline is looked
        // at again even when the form gets no input.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    }
}

void check_properties_verb(IOleObject *object, HWND form, bool close) {
    FrameWatch watch;
    watch.thread = GetCurrentThreadId();
    watch.form = form;
    watch.close = close;
    // Started before the verb, because DoVerb is expected to come back only when the frame is
    // closed. In close mode it is the watcher that closes it.
    HANDLE watcher = CreateThread(nullptr, 0, watch_frame, &watch, 0, nullptr);
    RECT position{20, 40, 120, 90};
    const HRESULT hr = object->DoVerb(OLEIVERB_PROPERTIES, nullptr, nullptr, 0, form, &position);
    if (watcher) {
        // `watch` is on this function's stack, so the function must not return before the thread
        // has ended. The wait also makes the thread's findings visible to the checks below.
        WaitForSingleObject(watcher, INFINITE);
        CloseHandle(watcher);
    }
    check("DoVerb(OLEIVERB_PROPERTIES) shows the property frame and returns once it is closed", hr == S_OK && watch.done,
          hex(hr));
    check("the frame holds the page: its sentence under the tab \"General\"", watch.sentence && watch.tab,
          narrow(watch.title));
    check("the frame is titled with the control's type name", watch.title.find(L"Korvane Control") != std::wstring::npos,
          narrow(watch.title));
}

// --- The whole form ---------------------------------------------------------------------------------

HRESULT can_unload_now() {
    // GetModuleHandleW adds no reference to the module, so asking does not itself keep it loaded.
    HMODULE module = GetModuleHandleW(L"korvane.dll");
    if (!module) return S_OK;  // already gone
    auto entry = reinterpret_cast<HRESULT(__stdcall *)()>(reinterpret_cast<void *>(GetProcAddress(module, "DllCanUnloadNow")));
    // E_FAIL for a missing export matches neither S_FALSE nor S_OK, so both unload checks would
    // fail on it.
    return entry ? entry() : E_FAIL;
}

LRESULT CALLBACK form_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        // BeginPaint and EndPaint also mark the window as painted. Without them Windows would go
        // on sending WM_PAINT and pump() would not come to an end.
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        SetBkMode(dc, TRANSPARENT);
        TextOutW(dc, 20, 12, L"Korvane Control on a form:", 26);
        // The site's position (20, 40, 120, 90) widened by 2 pixels on each side, so that the edge
        // surrounds the control and is not covered by it.
        RECT frame{18, 38, 122, 92};
        DrawEdge(dc, &frame, EDGE_SUNKEN, BF_RECT);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_form() {
    WNDCLASSW form_class{};
    form_class.lpfnWndProc = form_procedure;
    form_class.hInstance = GetModuleHandleW(nullptr);
    // A system colour stands in for a brush as its index plus one.
    form_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form_class.lpszClassName = L"KorvaneFormHost";
    RegisterClassW(&form_class);
    // WS_CLIPCHILDREN keeps the form from painting its background over the control's window.
    HWND form = CreateWindowExW(0, L"KorvaneFormHost", L"Korvane form host", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 40,
                                40, 320, 160, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (form) {
        // The form has to be shown, because IsWindowVisible is true for the control's window only
        // if its parent is visible too.
        ShowWindow(form, SW_SHOW);
        UpdateWindow(form);
    }
    return form;
}

// Handles what is waiting and returns as soon as the queue is empty; unlike wait_for_return it
// never waits for more.
void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Takes one control through its whole life in the order a container would. The steps build on each
// other: site, state, activation, sink, session, and then the same undone. An early return follows
// a failed check, so the result shows in the tallies even though wmain ignores the value returned
// here.
int run(const Session &session, const std::wstring &sync_time, bool photo) {
    HWND form = make_form();
    if (!check("the form's window", form != nullptr)) return 1;
    Site site(form);
    site.user_mode = !photo;  // photographed as a designer shows it
    Sink sink;

    IOleObject *object = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Korvane, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                  reinterpret_cast<void **>(&object));
    if (!check("the control placed as an embedded object (IOleObject)", hr == S_OK && object, hex(hr))) {
        DestroyWindow(form);
        return 1;
    }
    DWORD misc = 0;
    check("GetMiscStatus answers the registered bits 0x00020191",
          object->GetMiscStatus(DVASPECT_CONTENT, &misc) == S_OK && misc == 0x00020191, hex(static_cast<HRESULT>(misc)));
    // OLEMISC_SETCLIENTSITEFIRST: the site before the state.
    IOleClientSite *given = nullptr;
    check("SetClientSite, and the site is the one given back",
          object->SetClientSite(&site) == S_OK && object->GetClientSite(&given) == S_OK && given == &site);
    // GetClientSite hands out a counted reference. Kept, it would make the site look held at the
    // end.
    release(given);
    IPersistStreamInit *persist = nullptr;
    object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void **>(&persist));
    check("a new state (IPersistStreamInit::InitNew)", persist && persist->InitNew() == S_OK);
    release(persist);
    SIZEL extent{};
    check("an extent to lay it out with", object->GetExtent(DVASPECT_CONTENT, &extent) == S_OK && extent.cx > 0);

    IEnumOLEVERB *verbs = nullptr;
    OLEVERB verb[2] = {};
    ULONG count = 0;
    // Two verbs are asked for, and S_FALSE means that fewer came. Together with a count of 1 this
    // shows that there is no second verb.
    const bool listed = object->EnumVerbs(&verbs) == S_OK && verbs && verbs->Next(2, verb, &count) == S_FALSE;
    check("EnumVerbs: the properties verb alone",
          listed && count == 1 && verb[0].lVerb == OLEIVERB_PROPERTIES && verb[0].lpszVerbName &&
              std::wstring(verb[0].lpszVerbName) == L"&Properties...",
          std::to_string(count) + " verbs");
    // The caller owns the verb names, which come from the COM task allocator.
    for (ULONG i = 0; i < count; ++i) CoTaskMemFree(verb[i].lpszVerbName);
    release(verbs);

    hr = object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, form, &site.position);
    IOleInPlaceObject *in_place = nullptr;
    object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void **>(&in_place));
    HWND window = nullptr;
    if (in_place) in_place->GetWindow(&window);
    RECT placed{};
    if (window) {
        GetWindowRect(window, &placed);
        // A RECT is two points in a row, so mapping 2 points converts both corners from screen to
        // client coordinates of the form, where they can be compared with the site's position.
        MapWindowPoints(nullptr, form, reinterpret_cast<POINT *>(&placed), 2);
    }
    check("DoVerb(OLEIVERB_INPLACEACTIVATE): in place in a child window of the form, where the site said",
          hr == S_OK && site.activations == 1 && window && GetParent(window) == form && IsWindowVisible(window) &&
              EqualRect(&placed, &site.position),
          hex(hr));
    pump();
    // Clicked on, as a form's user does: UI-active, known to the frame, then no longer.
    hr = object->DoVerb(OLEIVERB_UIACTIVATE, nullptr, &site, 0, form, &site.position);
    // Taken now, because the UIDeactivate in the check below is to make the frame drop the active
    // object.
    const bool ui_active = hr == S_OK && site.ui_activations == 1 && site.holds_active_object();
    check("DoVerb(OLEIVERB_UIACTIVATE): the frame holds the active object, and no longer after UIDeactivate",
          ui_active && in_place && in_place->UIDeactivate() == S_OK && !site.holds_active_object(), hex(hr));
    // The form laid out anew: the site's new rectangle moves the window.
    RECT moved{30, 45, 150, 95}, now{};
    if (in_place) in_place->SetObjectRects(&moved, &moved);
    if (window) {
        GetWindowRect(window, &now);
        MapWindowPoints(nullptr, form, reinterpret_cast<POINT *>(&now), 2);
    }
    check("SetObjectRects moves the control's window", EqualRect(&now, &moved));
    // Back to the first place, so that the control sits inside the edge drawn on the form when it
    // is photographed.
    if (in_place) in_place->SetObjectRects(&site.position, &site.position);

    IOleControl *ole_control = nullptr;
    CONTROLINFO info{};
    info.cb = sizeof info;
    object->QueryInterface(IID_IOleControl, reinterpret_cast<void **>(&ole_control));
    check("IOleControl: no mnemonics", ole_control && ole_control->GetControlInfo(&info) == S_OK && info.cAccel == 0);
    release(ole_control);

    // The event source, found as a host finds it: the default source's IID, then its point.
    IProvideClassInfo2 *class_info = nullptr;
    // Filled by GetGUID and then used to find the connection point, so the host relies on what the
    // control reports and not on an IID it already knows.
    GUID source{};
    object->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void **>(&class_info));
    check("the default source is _DKorvaneEvents",
          class_info && class_info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source) == S_OK &&
              source == DIID__DKorvaneEvents);
    release(class_info);
    IConnectionPointContainer *container = nullptr;
    IConnectionPoint *point = nullptr;
    object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void **>(&container));
    hr = container ? container->FindConnectionPoint(source, &point) : E_NOINTERFACE;
    IID point_iid{};
    check("FindConnectionPoint(_DKorvaneEvents)",
          hr == S_OK && point && point->GetConnectionInterface(&point_iid) == S_OK && point_iid == DIID__DKorvaneEvents,
          hex(hr));
    IEnumConnectionPoints *points = nullptr;
    IConnectionPoint *listed_points[2] = {};
    ULONG point_count = 0;
    // As with the verbs, room for two and S_FALSE show that there is just one. Comparing pointers
    // shows that it is the point FindConnectionPoint gave.
    check("EnumConnectionPoints: that one point",
          container && container->EnumConnectionPoints(&points) == S_OK && points &&
              points->Next(2, listed_points, &point_count) == S_FALSE && point_count == 1 && listed_points[0] == point);
    for (ULONG i = 0; i < point_count; ++i) release(listed_points[i]);
    release(points);
    DWORD cookie = 0;
    // Serves as an object that answers IUnknown but neither IDispatch nor the event interface.
    Bag not_a_sink;
    // Starts at 1 so that the check can tell whether the refused Advise set it to zero.
    DWORD refused_cookie = 1;
    check("a sink is taken", point && point->Advise(&sink, &cookie) == S_OK && cookie != 0 && sink.references() > 1);
    // The count must be back at 1: the control may query the object it refuses but not keep it.
    check("an object that is no sink is refused",
          point && point->Advise(&not_a_sink, &refused_cookie) == CONNECT_E_CANNOTCONNECT && refused_cookie == 0 &&
              not_a_sink.references() == 1);

    IDispatch *dispatch = nullptr;
    object->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&dispatch));
    if (dispatch) run_session(dispatch, session, sync_time);
    check("no event reached the sink", sink.calls == 0);
    check_drawing(object, site, window);

    IUnknown *second = nullptr;
    CoCreateInstance(CLSID_Korvane, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void **>(&second));
    if (second) check_persistence(object, second);

    // Quick activation, as Visual Basic places a control: the site and the event sink in one call.
    IQuickActivate *quick = nullptr;
    if (second) second->QueryInterface(IID_IQuickActivate, reinterpret_cast<void **>(&quick));
    QACONTAINER qa_container{};
    qa_container.cbSize = sizeof qa_container;
    qa_container.pClientSite = &site;
    qa_container.pUnkEventSink = &sink;
    qa_container.dwAmbientFlags = QACONTAINER_USERMODE;
    QACONTROL qa_control{};
    qa_control.cbSize = sizeof qa_control;
    // The first control already holds the site and the sink, so the second one's references are
    // measured against these counts and not against 1.
    const ULONG sink_before = sink.references(), site_before = site.references();
    check("IQuickActivate: the status bits back, the sink connected",
          quick && quick->QuickActivate(&qa_container, &qa_control) == S_OK && qa_control.dwMiscStatus == 0x00020191 &&
              qa_control.dwEventCookie != 0 && sink.references() == sink_before + 1);
    release(quick);
    IOleObject *second_object = nullptr;
    if (second) second->QueryInterface(IID_IOleObject, reinterpret_cast<void **>(&second_object));
    // The second control has to drop the site on request. Its sink is deliberately never
    // unadvised, so the check below shows that the control's end releases the connection by
    // itself.
    if (second_object) second_object->SetClientSite(nullptr);
    release(second_object);
    release(second);
    check("the second control, released, let go of its sink and site",
          sink.references() == sink_before && site.references() == site_before);

    if (photo) wait_for_return();  // the form photographed
    check_properties_verb(object, form, !photo);

    check("Unadvise lets the sink go", point && point->Unadvise(cookie) == S_OK && sink.references() == 1);
    check("a second Unadvise of the cookie is refused", point && point->Unadvise(cookie) == CONNECT_E_NOCONNECTION);
    // From here on each interface the host took is given back before the last Release, since one
    // left over would keep `left` above zero.
    release(point);
    release(container);

    // `window` still holds the old handle, and IsWindow tells whether the window behind it has
    // been destroyed.
    check("InPlaceDeactivate: the window is gone, the site told",
          in_place && in_place->InPlaceDeactivate() == S_OK && site.deactivations == 1 && !IsWindow(window));
    release(in_place);
    check("Close(OLECLOSE_NOSAVE)", object->Close(OLECLOSE_NOSAVE) == S_OK);
    object->SetClientSite(nullptr);
    // Asked while `dispatch` and `object` still hold the control, so that S_FALSE is the right
    // answer and the S_OK further down means something.
    check("DllCanUnloadNow: no while the control lives", can_unload_now() == S_FALSE);
    release(dispatch);
    // `object` is now the host's last reference, so any number above zero counts references that
    // someone else failed to release, such as the control on itself.
    const ULONG left = object->Release();
    object = nullptr;
    check("the last reference goes with the host's", left == 0, std::to_string(left));
    check("nothing of the host is held: site, frame and sink", site.references() == 1 && sink.references() == 1 &&
                                                                   !site.holds_active_object());
    check("DllCanUnloadNow: yes once the control is released", can_unload_now() == S_OK);
    DestroyWindow(form);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    // The program's name and five arguments. Wrong usage exits with 2, as a failed OleInitialize
    // does, so the caller can tell them from failed checks, which give 1.
    if (argc != 6 || (std::wstring(argv[5]) != L"close" && std::wstring(argv[5]) != L"photo")) {
        std::fprintf(stderr, "usage: korvane_form_host DEVICE KEY MEDIA_FOLDER SYNC_TIME close|photo\n");
        return 2;
    }
    if (FAILED(OleInitialize(nullptr))) return 2;
    // The interface pointers and the site live inside run(), so they are gone before
    // OleUninitialize closes COM on this thread.
    run(Session{argv[1], argv[2], argv[3]}, argv[4], std::wstring(argv[5]) == L"photo");
    CoFreeUnusedLibraries();
    OleUninitialize();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
