// enumerator.hpp - a COM enumerator (IEnumOLEVERB, IEnumConnectionPoints, IEnumConnections)
// over a fixed list of items, each counted among the module's live objects.
#pragma once

#include "component/windows/com_support.hpp"

#include <ocidl.h>

#include <cstring>
#include <new>
#include <vector>

namespace korvane::com {

// Traits says how an item is handed out (Traits::copy: a reference added, a text copied for
// the caller to free) and how the enumerator's own copy is let go (Traits::clear).
template <class Interface, class Item, class Traits>
class Enumerator final : public Interface {
public:
    // A new enumerator over copies of `items`, or null when memory runs out.
    static Interface *make(const std::vector<Item> &items) noexcept {
        try {
            return new Enumerator(items, 0);
        } catch (...) {
            return nullptr;
        }
    }

    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
            *object = static_cast<Interface *>(this);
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

    STDMETHODIMP Next(ULONG count, Item *out, ULONG *fetched) override {
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < count && at_ < items_.size(); ++n, ++at_) {
            if (!Traits::copy(items_[at_], out[n])) {
                for (ULONG k = 0; k < n; ++k) Traits::clear(out[k]);
                if (fetched) *fetched = 0;
                return E_OUTOFMEMORY;
            }
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        const std::size_t left = items_.size() - at_;
        at_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        at_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(Interface **copy) override {
        if (!copy) return E_POINTER;
        try {
            *copy = new Enumerator(items_, at_);
            return S_OK;
        } catch (...) {
            *copy = nullptr;
            return E_OUTOFMEMORY;
        }
    }

private:
    Enumerator(const std::vector<Item> &items, std::size_t at) : at_(at) {
        items_.reserve(items.size());
        for (const Item &item : items) {
            Item own{};
            if (!Traits::copy(item, own)) {
                for (Item &held : items_) Traits::clear(held);
                throw std::bad_alloc();
            }
            items_.push_back(own);
        }
        object_created();
    }
    ~Enumerator() {
        for (Item &item : items_) Traits::clear(item);
        object_destroyed();
    }

    ULONG references_ = 1;
    std::vector<Item> items_;
    std::size_t at_;
};

// Items that are interface pointers.
template <class Pointer>
struct InterfaceItems {
    static bool copy(Pointer from, Pointer &to) {
        to = from;
        if (to) to->AddRef();
        return true;
    }
    static void clear(Pointer &item) {
        if (item) item->Release();
        item = nullptr;
    }
};

struct ConnectionItems {
    static bool copy(const CONNECTDATA &from, CONNECTDATA &to) {
        to = from;
        if (to.pUnk) to.pUnk->AddRef();
        return true;
    }
    static void clear(CONNECTDATA &item) {
        if (item.pUnk) item.pUnk->Release();
        item.pUnk = nullptr;
    }
};

// A verb's name is the caller's to free (CoTaskMemFree).
struct VerbItems {
    static bool copy(const OLEVERB &from, OLEVERB &to) {
        to = from;
        if (!from.lpszVerbName) return true;
        const std::size_t bytes = (wcslen(from.lpszVerbName) + 1) * sizeof(wchar_t);
        to.lpszVerbName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!to.lpszVerbName) return false;
        std::memcpy(to.lpszVerbName, from.lpszVerbName, bytes);
        return true;
    }
    static void clear(OLEVERB &item) {
        CoTaskMemFree(item.lpszVerbName);
        item.lpszVerbName = nullptr;
    }
};

}  // namespace korvane::com
