// korvane/dispatch.hpp - the dispatch interface _DKorvane: any method of an agent called by
// its fixed dispatch identifier (DISPID) with its arguments as variants, and the method table
// (names, DISPIDs, parameters) that hosts and tools build calls from.
//
// The table is the one of korvane/operations.def, plus AboutBox (-552). Misuse of the
// interface gives a dispatch status, never a result text.
#pragma once

#include <korvane/agent.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// --- Types -----------------------------------------------------------------------------------

// One argument: a text (possibly absent) or a long. Built implicitly from what it holds:
// Variant("02"), Variant(std::int32_t{60}), Variant() or Variant(nullptr) for an absent text.
// A text variant refers to the caller's characters, as a std::string_view does.
struct Variant {
    enum class Type : std::uint8_t { text, number };

    Type type = Type::text;
    Text text;                // for Type::text; std::nullopt is an absent text
    std::int32_t number = 0;  // for Type::number

    constexpr Variant() noexcept = default;
    constexpr Variant(std::nullptr_t) noexcept {}
    constexpr Variant(std::string_view t) noexcept : text(t) {}
    constexpr Variant(const char *t) noexcept {
        if (t) text = std::string_view(t);
    }
    Variant(const std::string &t) noexcept : text(std::string_view(t)) {}
    constexpr Variant(std::int32_t n) noexcept : type(Type::number), number(n) {}
};

// A parameter of a method, in the order the host passes it.
struct ParameterInfo {
    std::string_view name;  // the public name: "lpszDeviceId", "lSpeed", "byDriveWayId"
    bool is_long;           // a 32-bit signed integer; otherwise a text
};

// A method of the dispatch interface.
struct MethodInfo {
    std::int32_t dispid;                       // 1..18, or -552 for AboutBox
    std::string_view name;                     // "InitTrans", "writeMobileEPVInfo", "AboutBox"
    std::span<const ParameterInfo> parameters;
    bool returns_text;                         // false for AboutBox only
};

inline constexpr std::int32_t dispid_about_box = -552;

// --- The method table ------------------------------------------------------------------------

// The nineteen methods: the eighteen operations in DISPID order, then AboutBox.
std::span<const MethodInfo> methods() noexcept;
const MethodInfo *find_method(std::int32_t dispid) noexcept;
// By name, compared without regard to ASCII case as dispatch names are.
const MethodInfo *find_method(std::string_view name) noexcept;

std::optional<std::int32_t> dispid_of(std::string_view name) noexcept;
std::string_view name_of(std::int32_t dispid) noexcept;  // "" for an unknown DISPID
// The parameters of a method in order; empty for an unknown DISPID.
std::span<const ParameterInfo> parameters_of(std::int32_t dispid) noexcept;

// --- Invocation ------------------------------------------------------------------------------

// Calls method `dispid` of `agent` with `args` in parameter order. Returns 0 and sets *result
// (when not null) to the result text, or to "" for AboutBox. Misuse is refused before the
// agent is touched: status::unknown_dispid, status::bad_param_count, status::type_mismatch (a
// text where a long is expected or the reverse; *arg_error, when not null, gets the index of
// the first such argument). status::out_of_memory when memory runs out outside the operation.
std::uint32_t invoke(Agent &agent, std::int32_t dispid, std::span<const Variant> args,
                     std::string *result, std::size_t *arg_error = nullptr) noexcept;

}  // namespace korvane
