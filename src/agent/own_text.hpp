// own_text.hpp - the agent's own messages that hold Chinese text ("1101^密钥为空",
// "1103^初始化审核失败!") as the host's 8-bit text.
//
// On Windows the host reads 8-bit texts in its ANSI code page, and these messages are fixed
// GBK byte strings: their bytes go to the host unchanged, whatever its code page, so a host
// whose ANSI code page is 936 reads the Chinese text and any other host reads the same bytes in
// its own code page (code page 1252: "1101^ÃÜÔ¿Îª¿Õ"), from which it can turn them back into
// the Chinese text. Elsewhere there is no ANSI code page: the host's code page is the agent's
// "code_page" option, and the messages reach it as the same characters in that code page.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

class CodePage;

// `utf8`, one of the agent's own messages, as the host's 8-bit text.
std::string own_text(const CodePage &code_page, std::string_view utf8);

}  // namespace korvane
