// c_handles.hpp - the handles of korvane.h (korvane_agent, korvane_property_page): the C++
// objects behind them, each counted among the module's live objects while it exists.
#pragma once

#include "component/module.hpp"

#include <korvane/agent.hpp>
#include <korvane/component.hpp>
#include <korvane/korvane.h>

// Counts a handle among the module's live objects for as long as it exists.
struct LiveObject {
    LiveObject() { korvane::module::object_created(); }
    ~LiveObject() { korvane::module::object_destroyed(); }
    LiveObject(const LiveObject &) = delete;
    LiveObject &operator=(const LiveObject &) = delete;
};

// The handles: the C++ objects, counted among the module's live objects.
struct korvane_agent {
    LiveObject live;
    korvane::Agent agent;
};

struct korvane_property_page {
    LiveObject live;
    korvane::PropertyPage page;
};

namespace korvane {

// A status as the C functions return it.
inline int32_t as_status(std::uint32_t status) noexcept { return static_cast<int32_t>(status); }

// A new agent handle, or null when memory is exhausted.
inline korvane_agent *new_agent() noexcept {
    try {
        return new korvane_agent;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace korvane
