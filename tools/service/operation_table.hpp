// operation_table.hpp - how the embedded service finds the rows of the operation table
// (korvane/operations.hpp) that a request it receives names, and what it reads across them.
#pragma once

#include <korvane/operations.hpp>

#include <span>
#include <string_view>

namespace korvane::service {

// The operation whose SOAPAction (unquoted) or method element this is, or null.
const Operation *find_operation_by_action(std::string_view soap_action) noexcept;
const Operation *find_operation_by_element(std::string_view method_element) noexcept;

// The session elements of the rows, each once ("sid", "sessionId").
std::span<const std::string_view> session_elements() noexcept;

// The row whose request opens a session (the login), and the element its device id comes in:
// the login's first parameter.
const Operation &login_operation() noexcept;
std::string_view device_element() noexcept;

}  // namespace korvane::service
