// posix/own_text.cpp - the agent's own messages on a platform without an ANSI code page: the same
// characters in the host's code page (one it lacks becomes '?').
#include "agent/own_text.hpp"

#include "agent/code_page.hpp"

namespace korvane {

std::string own_text(const CodePage &code_page, std::string_view utf8) { return code_page.from_utf8(utf8); }

}  // namespace korvane
