// windows/own_text.cpp - the agent's own messages on Windows: their GBK bytes, which the host
// reads in its ANSI code page.
#include "agent/own_text.hpp"

#include "agent/code_page.hpp"
#include "soap/failure.hpp"

namespace korvane {

std::string own_text(const CodePage &code_page, std::string_view utf8) {
    try {
        return convert(utf8, "UTF-8", "GBK");
    } catch (const Failure &) {
        // A system without the GBK table: the same characters in the host's code page.
        return code_page.from_utf8(utf8);
    }
}

}  // namespace korvane
