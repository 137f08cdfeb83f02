// operation_table.cpp - the service's lookups in the operation table.
#include "operation_table.hpp"

#include <algorithm>
#include <vector>

namespace korvane::service {

// Answers lookups over the rows of operations() by scanning them in order, so the first matching
// row wins. The session element list and the login row are worked out on first use and then kept,
// and device_element builds on the login row.
const Operation *find_operation_by_action(std::string_view soap_action) noexcept {
    for (const Operation &op : operations())
        if (op.soap_action == soap_action) return &op;
    return nullptr;
}

const Operation *find_operation_by_element(std::string_view method_element) noexcept {
    for (const Operation &op : operations())
        if (op.method_element == method_element) return &op;
    return nullptr;
}

std::span<const std::string_view> session_elements() noexcept {
    // Built once, on the first call, and never changed afterwards, so the returned span stays
    // valid.
    static const std::vector<std::string_view> elements = [] {
        std::vector<std::string_view> found;
        for (const Operation &op : operations())
            if (!op.session_element.empty() &&
                std::find(found.begin(), found.end(), op.session_element) == found.end())
                found.push_back(op.session_element);
        return found;
    }();
    return elements;
}

const Operation &login_operation() noexcept {
    // Relies on the table holding a login row.
    static const Operation &login = *std::find_if(operations().begin(), operations().end(), [](const Operation &op) {
        return op.service_reply == ServiceReply::login;
    });
    return login;
}

// Reordering the login's parameters changes which element is read as the device.
std::string_view device_element() noexcept { return login_operation().parameters.front().element; }

}  // namespace korvane::service
