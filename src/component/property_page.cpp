// property_page.cpp - the control's property page: one tab, one placeholder sentence, and no
// property to apply.
#include <korvane/component.hpp>

namespace korvane {

Dialog property_page_dialog() {
    return Dialog{"General",
                  {"The Korvane Control has no properties to set."},
                  {"OK", "Cancel", "Apply"}};  // the property frame's buttons
}

void PropertyPage::show(const DialogPresenter &presenter) const noexcept {
    if (!presenter) return;
    try {
        presenter(property_page_dialog());
    } catch (...) {
        // A presenter that fails has shown what it could; nothing depends on it.
    }
}

std::uint32_t PropertyPage::apply(Agent &) noexcept { return 0; }

}  // namespace korvane
