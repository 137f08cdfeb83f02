// about_box.cpp - the about box: its content, shown through the host's dialog presenter.
#include <korvane/agent.hpp>
#include <korvane/component.hpp>

#include "agent/agent_impl.hpp"

namespace korvane {

Dialog about_box_dialog() {
    return Dialog{"About Korvane Control",
                  {"Korvane Control, Version 3.6.2",
                   "Licensed under the Apache License 2.0."},
                  {"OK"}};
}

void Agent::AboutBox() {
    if (!impl_->presenter) return;
    try {
        impl_->presenter(about_box_dialog());
    } catch (...) {
        // A presenter that fails has shown what it could; the agent is unchanged.
    }
}

}  // namespace korvane
