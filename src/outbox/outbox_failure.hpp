// outbox_failure.hpp - the one exception inside the outbox: a code of korvane/outbox.hpp and
// the text a person reads. Caught at every public entry and returned as an OutboxError.
#pragma once

#include <korvane/outbox.hpp>

#include <string>
#include <utility>

namespace korvane::outbox {

struct OutboxFailure {
    OutboxCode code;
    std::string text;
};

[[noreturn]] inline void fail(OutboxCode code, std::string text) { throw OutboxFailure{code, std::move(text)}; }

}  // namespace korvane::outbox
