// operation_table.hpp - how the embedded service finds the row of the operation table
// (korvane/operations.hpp) that a request it receives names.
#pragma once

#include <korvane/operations.hpp>

#include <string_view>

namespace korvane::tool {

// The operation whose SOAPAction (unquoted) or method element this is, or null.
const Operation *find_operation_by_action(std::string_view soap_action) noexcept;
const Operation *find_operation_by_element(std::string_view method_element) noexcept;

}  // namespace korvane::tool
