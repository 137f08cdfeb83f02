// sessions.cpp - the live sessions, their expiry and their eviction.
#include "sessions.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>

namespace korvane::service {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the live sessions in memory, found by id through a hash map and ordered by last use in a
// list. Every list entry is the id of one map entry, which holds an iterator back to it, so the
// two must change together; drop() removes from both. open() and use() first expire idle sessions,
// and open() then evicts the least recently used until there is room. The public methods that
// touch this state take its mutex, while drop() and expire() rely on the caller holding it.
constexpr std::size_t kIdDigits = 9;

}  // namespace

struct Sessions::State {
    struct Session {
        std::string device;
        Clock::time_point used;
        std::list<std::string>::iterator order;  // in `by_use`, most recent last
        std::uint64_t number = 0;
        std::chrono::system_clock::time_point since;
        std::uint64_t calls = 1;                 // the login included
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Session> live;
    std::list<std::string> by_use;
    std::mt19937_64 random{std::random_device{}()};
    std::uint64_t next_number = 1;
    std::chrono::seconds idle;
    std::size_t most;

    // At least one session is allowed, even when the setting is 0. With 0 the eviction loop in
    // open() would go on with an empty list and read its front.
    explicit State(SessionLimits limits) : idle(limits.idle), most(std::max<std::size_t>(1, limits.most)) {}

    void drop(std::unordered_map<std::string, Session>::iterator it) {
        // The list entry goes first, because its iterator is stored in the map entry that the next
        // line destroys.
        by_use.erase(it->second.order);
        live.erase(it);
    }
    void expire(Clock::time_point now) {
        while (!by_use.empty()) {
            const auto it = live.find(by_use.front());
            // The front is the session unused longest, so the first one still within the idle time
            // ends the scan.
            if (now - it->second.used < idle) break;
            drop(it);
        }
    }
};

Sessions::Sessions(SessionLimits limits) : state_(std::make_unique<State>(limits)) {}

Sessions::~Sessions() = default;

std::pair<std::string, std::uint64_t> Sessions::open(const std::string &device) {
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    const auto now = Clock::now();
    // Expired sessions go before the count is tested, so a live one is not evicted while idle ones
    // take up the room.
    s.expire(now);
    while (s.live.size() >= s.most) s.drop(s.live.find(s.by_use.front()));
    std::string id;
    do {
        // The remainder lies in 0 to 899999999, so ids run from 100000000 to 999999999 and have no
        // leading zero. An id already in use is drawn again.
        id = std::to_string(100000000 + s.random() % 900000000);  // nine digits
    } while (s.live.count(id) != 0);
    const auto order = s.by_use.insert(s.by_use.end(), id);
    const std::uint64_t number = s.next_number++;
    s.live.emplace(id, State::Session{device, now, order, number, std::chrono::system_clock::now()});
    return {id, number};
}

std::optional<Sessions::Use> Sessions::use(const std::string &id) {
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    const auto now = Clock::now();
    s.expire(now);
    const auto it = s.live.find(id);
    if (it == s.live.end()) return std::nullopt;
    it->second.used = now;
    ++it->second.calls;
    // splice moves the list node itself, so the iterator stored in the session stays valid.
    s.by_use.splice(s.by_use.end(), s.by_use, it->second.order);
    return Use{it->second.device, it->second.number};
}

void Sessions::close(const std::string &id) {
    std::lock_guard lock(state_->mutex);
    if (const auto it = state_->live.find(id); it != state_->live.end()) state_->drop(it);
}

std::size_t Sessions::live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live.size();
}

std::vector<SessionView> Sessions::views() const {
    std::vector<SessionView> views;
    std::lock_guard lock(state_->mutex);
    for (const auto &[id, live] : state_->live) views.push_back({live.device, live.number, live.since, live.calls});
    // Numbers rise with each login, so descending order puts the newest first, whatever order the
    // map gives.
    std::sort(views.begin(), views.end(), [](const SessionView &a, const SessionView &b) { return a.number > b.number; });
    return views;
}

void Sessions::mask_live_ids(std::string &bytes) const {
    auto digit = [&](std::size_t i) { return bytes[i] >= '0' && bytes[i] <= '9'; };
    std::lock_guard lock(state_->mutex);
    if (state_->live.empty()) return;
    for (std::size_t i = 0; i < bytes.size();) {
        if (!digit(i)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < bytes.size() && digit(end)) ++end;
        // Only a whole run of nine digits is looked up. In "id=123456789;" a live id is masked,
        // but the same digits inside a ten-digit run are left alone.
        if (end - i == kIdDigits && state_->live.count(bytes.substr(i, kIdDigits)) != 0)
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(end), '*');
        i = end;
    }
}

}  // namespace korvane::service
