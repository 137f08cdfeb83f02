// operation_table.cpp - the service's two lookups in the operation table.
#include "operation_table.hpp"

namespace korvane::tool {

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

}  // namespace korvane::tool
