// korvane/dispatch.hpp - the dispatch interface _DKorvane: any method of an agent called by
// its fixed dispatch identifier (DISPID) with its arguments as variants, and the names hosts
// and tools find the DISPIDs by.
//
// The methods are the rows of korvane/operations.hpp, plus AboutBox (-552). Misuse of the
// interface gives a dispatch status, never a result text.
#pragma once

#include <korvane/agent.hpp>
#include <korvane/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// --- Types -----------------------------------------------------------------------------------

// One argument of any call: a text (possibly absent) or a long. Built implicitly from what it
// holds: Variant("02"), Variant(std::int32_t{60}), Variant() or Variant(nullptr) for an absent
// text, Variant(Text) as the Agent methods take it. A text variant refers to the caller's
// characters, as a std::string_view does.
struct Variant {
    enum class Type : std::uint8_t { text, number };

    Type type = Type::text;
    Text text;                // for Type::text; std::nullopt is an absent text
    std::int32_t number = 0;  // for Type::number

    constexpr Variant() noexcept = default;
    constexpr Variant(std::nullptr_t) noexcept {}
    constexpr Variant(Text t) noexcept : text(t) {}
    constexpr Variant(std::string_view t) noexcept : text(t) {}
    constexpr Variant(const char *t) noexcept {
        if (t) text = std::string_view(t);
    }
    Variant(const std::string &t) noexcept : text(std::string_view(t)) {}
    constexpr Variant(std::int32_t n) noexcept : type(Type::number), number(n) {}
};

inline constexpr std::int32_t dispid_about_box = -552;

// --- Names -----------------------------------------------------------------------------------

// The DISPID of a method, by its name compared without regard to ASCII case as dispatch names
// are ("writemobileepvinfo" is 18, "AboutBox" -552).
std::optional<std::int32_t> dispid_of(std::string_view name) noexcept;
std::string_view name_of(std::int32_t dispid) noexcept;  // "" for an unknown DISPID
// The parameters of a method in order; empty for AboutBox and an unknown DISPID.
std::span<const Parameter> parameters_of(std::int32_t dispid) noexcept;

// --- Invocation ------------------------------------------------------------------------------

// Calls method `dispid` of `agent` with `args` in parameter order. Returns 0 and sets *result
// (when not null) to the result text, or to "" for AboutBox. Misuse is refused before the
// agent is touched: status::unknown_dispid, status::bad_param_count, status::type_mismatch (a
// text where a long is expected or the reverse; *arg_error, when not null, gets the index of
// the first such argument). status::out_of_memory when memory runs out while the result text
// is built, converted or handed over (the call's outcome is then failed with that status).
std::uint32_t invoke(Agent &agent, std::int32_t dispid, std::span<const Variant> args,
                     std::string *result, std::size_t *arg_error = nullptr) noexcept;

}  // namespace korvane
