// sessions.hpp - the embedded service's live sessions: session id -> device, with the time
// each was last used. A session unused for the idle time is gone; when there are as many as
// allowed, a login ends the one used least recently. Thread-safe.
#pragma once

#include "inspector.hpp"
#include "settings.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::service {

class Sessions {
public:
    // A use of a live session: whose it is, and its number in this run (shown instead of the id).
    struct Use {
        std::string device;
        std::uint64_t number = 0;
    };

    explicit Sessions(SessionLimits limits);
    ~Sessions();
    Sessions(const Sessions &) = delete;
    Sessions &operator=(const Sessions &) = delete;

    // A new session for the device: its id (nine digits) and its number.
    std::pair<std::string, std::uint64_t> open(const std::string &device);
    // The live session of that id, which counts as a use of it.
    std::optional<Use> use(const std::string &id);
    void close(const std::string &id);

    std::size_t live() const;
    std::vector<SessionView> views() const;  // newest first

    // Masks, in place and keeping the length, every live session id that stands alone (a run
    // of digits that is a live id) in bytes that leave the store.
    void mask_live_ids(std::string &bytes) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvane::service
