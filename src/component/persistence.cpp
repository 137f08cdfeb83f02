// persistence.cpp - the persistent state of an agent: the version stamp 3.6 and the control
// framework's own state, which here is empty. The agent's texts are never part of it.
#include <korvane/component.hpp>
#include <korvane/status.hpp>

namespace korvane {
namespace {

void put32(std::string &out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint32_t get32(std::string_view in) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

}  // namespace

std::uint32_t save_state(const Agent &, std::string &state) noexcept {
    try {
        std::string out;
        put32(out, persistence_version);
        put32(out, 0);  // the framework's own state: nothing
        state = std::move(out);
        return status::ok;
    } catch (...) {
        return status::out_of_memory;
    }
}

std::uint32_t load_state(Agent &, std::string_view state, std::uint32_t *version) noexcept {
    if (state.size() < 8 || get32(state.substr(4)) != state.size() - 8) return status::invalid_data;
    // A state saved under another version is taken as this one: the agent keeps nothing in it.
    if (version) *version = get32(state);
    return status::ok;
}

}  // namespace korvane
