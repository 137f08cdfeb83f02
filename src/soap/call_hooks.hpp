// call_hooks.hpp - what a caller inside the library (the outbox) may add to one call of the
// agent's normal path: request headers of its own, the files whose bytes are attached in place
// of the ones the path elements name, and the detail of a failure, for telling its phase.
#pragma once

#include "soap/transport.hpp"

#include <span>
#include <string>

namespace korvane {

struct CallHooks {
    std::span<const HeaderField> headers;           // sent after SOAPAction
    std::span<const std::string> attachment_files;  // the k-th attached file's bytes come from
                                                    // the k-th of these (host bytes); the body
                                                    // still names the host's own paths
    std::string failure_detail;                     // out: the detail of the call's failure
};

}  // namespace korvane
