// windows/dialogs.cpp - the about box (dialog 1) shown modally with no owner, its texts set
// from the same dialog content as on every platform (about_box_dialog()), and the property
// page (dialog 200) as an IPropertyPage that a property frame shows under the tab "General",
// and that frame opened by the control's properties verb.
#include "component/windows/com_support.hpp"
#include "component/windows/resource.h"

#include <korvane/agent.hpp>
#include <korvane/component.hpp>

#include <olectl.h>

#include <new>
#include <vector>

namespace korvane::com {
namespace {

// Converts in two passes: the first call, given no buffer, only measures, and the second fills a
// string of that size. The explicit byte count keeps a terminator out of the result, so the two
// bytes C3 A9 give n = 1 and one wide character. Empty text returns early because
// MultiByteToWideChar treats a length of 0 as an error; a failed measurement also yields an empty
// string.
std::wstring widen_utf8(const std::string &text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// lparam carries the Dialog pointer from show_dialog and is read in WM_INITDIALOG only. The
// pointer stays good because DialogBoxParamW does not return until the box is closed.
INT_PTR CALLBACK about_box_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG: {
            const auto *dialog = reinterpret_cast<const Dialog *>(lparam);
            SetWindowTextW(window, widen_utf8(dialog->title).c_str());
            const int lines[] = {IDC_ABOUT_VERSION, IDC_ABOUT_NOTICE};
            // Bounded by both the content and the two controls: a third line is dropped, and with
            // a single line the second control keeps its template text.
            for (std::size_t i = 0; i < dialog->lines.size() && i < 2; ++i)
                SetDlgItemTextW(window, lines[i], widen_utf8(dialog->lines[i]).c_str());
            if (!dialog->buttons.empty()) SetDlgItemTextW(window, IDOK, widen_utf8(dialog->buttons[0]).c_str());
            // TRUE lets the dialog manager give the focus to the first control that can take it.
            return TRUE;
        }
        case WM_COMMAND:
            // Esc arrives as IDCANCEL even when the template has no such button.
            if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
                EndDialog(window, LOWORD(wparam));
                return TRUE;
            }
            break;
        case WM_CLOSE:
            EndDialog(window, IDCANCEL);
            return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK page_procedure(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// The property page: no property, so it is never dirty and applying it changes nothing.
class PropertyPageObject final : public IPropertyPage {
public:
    PropertyPageObject() { object_created(); }
    // The count drops after the references and the window are gone, so DllCanUnloadNow still
    // answers S_FALSE while they are being released.
    ~PropertyPageObject() {
        release_objects();
        if (site_) site_->Release();
        if (window_) DestroyWindow(window_);
        object_destroyed();
    }

    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IPropertyPage) {
            *object = static_cast<IPropertyPage *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // The page holds its own reference to the site until the next call or its destruction; a null
    // site just drops the old one.
    STDMETHODIMP SetPageSite(IPropertyPageSite *site) override {
        if (site_) site_->Release();
        site_ = site;
        if (site_) site_->AddRef();
        return S_OK;
    }
    // One window at a time: a second Activate fails until Deactivate has cleared window_.
    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL) override {
        if (window_) return E_UNEXPECTED;
        window_ = CreateDialogParamW(module_handle(), MAKEINTRESOURCEW(IDD_PROPPAGE_KORVANE), parent,
                                     page_procedure, 0);
        if (!window_) return E_FAIL;
        if (rect) Move(rect);
        return S_OK;
    }
    STDMETHODIMP Deactivate() override {
        if (window_) DestroyWindow(window_);
        // Clearing the handle lets Activate run again and turns Show and Move into successful
        // no-ops.
        window_ = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetPageInfo(PROPPAGEINFO *info) override {
        if (!info) return E_POINTER;
        const std::wstring caption = load_string(IDS_KORVANE_PPG_CAPTION);
        info->cb = sizeof *info;
        // The caller frees the title, so it must come from the COM task allocator. The extra
        // character holds the terminator: a 7-character caption takes 16 bytes.
        info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc((caption.size() + 1) * sizeof(wchar_t)));
        if (!info->pszTitle) return E_OUTOFMEMORY;
        lstrcpyW(info->pszTitle, caption.c_str());
        // 250 x 62 dialog units in pixels of the system font.
        const LONG units = GetDialogBaseUnits();
        // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of
        // the base height. With base units of 8 x 16 the page is 250 * 8 / 4 = 500 by 62 * 16 / 8
        // = 124 pixels.
        info->size.cx = MulDiv(250, LOWORD(units), 4);
        info->size.cy = MulDiv(62, HIWORD(units), 8);
        info->pszDocString = nullptr;
        info->pszHelpFile = nullptr;
        info->dwHelpContext = 0;
        return S_OK;
    }
    // Replaces the whole set: the former objects are released first, null entries are skipped, and
    // a count of 0 leaves the page holding none.
    STDMETHODIMP SetObjects(ULONG count, IUnknown **objects) override {
        release_objects();
        for (ULONG i = 0; i < count; ++i)
            if (objects && objects[i]) {
                objects[i]->AddRef();
                objects_.push_back(objects[i]);
            }
        return S_OK;
    }
    STDMETHODIMP Show(UINT command) override {
        if (window_) ShowWindow(window_, command);
        return S_OK;
    }
    STDMETHODIMP Move(LPCRECT rect) override {
        if (!rect) return E_POINTER;
        if (window_) MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
        return S_OK;
    }
    STDMETHODIMP IsPageDirty() override { return S_FALSE; }
    STDMETHODIMP Apply() override { return S_OK; }
    STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(MSG *message) override {
        // S_OK tells the frame the message was consumed here; S_FALSE, also given while no window
        // exists, leaves it to the frame.
        return window_ && message && IsDialogMessageW(window_, message) ? S_OK : S_FALSE;
    }

private:
    void release_objects() {
        for (IUnknown *object : objects_) object->Release();
        // Emptying the list keeps the destructor from releasing the same references again after
        // SetObjects.
        objects_.clear();
    }

    // Starts at 1 for the creator, which create_property_page gives up once QueryInterface has
    // run.
    ULONG references_ = 1;
    IPropertyPageSite *site_ = nullptr;
    HWND window_ = nullptr;
    std::vector<IUnknown *> objects_;
};

}  // namespace

void show_dialog(const Dialog &dialog) {
    // With no owner, no other window of the host is disabled while this call blocks.
    DialogBoxParamW(module_handle(), MAKEINTRESOURCEW(IDD_ABOUTBOX_KORVANE), nullptr, about_box_procedure,
                    reinterpret_cast<LPARAM>(&dialog));
}

// The property frame the platform makes of the control's pages (the one page, whose content
// `page` is), titled with the control's type name, modal to the host's window.
void show_property_frame(HWND owner, IUnknown *object, const Dialog &) {
    const std::wstring caption = load_string(IDS_KORVANE);
    CLSID pages[] = {CLSID_KorvanePropPage};
    OleCreatePropertyFrame(owner, 0, 0, caption.c_str(), 1, &object, 1, pages, LOCALE_USER_DEFAULT, 0, nullptr);
}

HRESULT create_property_page(REFIID iid, void **object) {
    PropertyPageObject *page = new (std::nothrow) PropertyPageObject;
    if (!page) return E_OUTOFMEMORY;
    const HRESULT hr = page->QueryInterface(iid, object);
    // On success the count goes 1, 2, 1 and the caller holds the only reference; when the
    // interface is refused it goes from 1 to 0 and the page deletes itself.
    page->Release();
    return hr;
}

}  // namespace korvane::com
