// descriptors.cpp - the descriptor rows of the eighteen operations, made from
// korvane/operations.def, with the checks the compiler can make of them.
#include "operations/descriptor.hpp"

#include <algorithm>
#include <array>

namespace korvane {
namespace {

// Expands the shared operation list into a compile-time table and finds its rows by number or by
// name. The list is included twice under different macro definitions: the first pass makes the
// field arrays, the second makes rows that point at them, so the passes can't be swapped. Static
// assertions then stop the build if the numbering or the codes break the rules, and lookup by
// number relies on that.
#define KV_PLAIN Rule::plain
#define KV_LOGIN Rule::login
#define KV_ENV Rule::env
#define KV_T(name, element) Field{#name, #element, Kind::text, ""}
// The name is used twice, so a refusal names the parameter itself: KV_R(a, b) becomes {"a", "b",
// text, "a"}.
#define KV_R(name, element) Field{#name, #element, Kind::text, #name}
// The literal is not stringized, so the list must supply it already quoted.
#define KV_RN(name, element, literal) Field{#name, #element, Kind::text, literal}
#define KV_F(name, element) Field{#name, #element, Kind::file, #name}
#define KV_K(name) Field{#name, "", Kind::key, ""}
#define KV_L(name) Field{#name, #name, Kind::number, ""}

// One array of fields per operation.
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    constexpr Field k##Method##Fields[] = {__VA_ARGS__};
// Expands to nothing because C++ has no zero-length arrays; the second pass gives these rows an
// empty span instead.
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule)
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    Descriptor{dispid,  #Method, action,  timeout,                                                \
               element, session, absent,  failure,                                                \
               rule,    std::span<const Field>(k##Method##Fields)},
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule) \
    Descriptor{dispid, #Method, action, timeout, element, session, absent, failure, rule, {}},
constexpr Descriptor kDescriptors[] = {
#include <korvane/operations.def>
};
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0

// Requires index i to hold DISPID i + 1, which find_descriptor needs to index without searching.
constexpr bool rows_in_dispid_order() {
    for (std::size_t i = 0; i < std::size(kDescriptors); ++i)
        if (kDescriptors[i].dispid != static_cast<std::int32_t>(i) + 1) return false;
    return true;
}
static_assert(std::size(kDescriptors) == 18, "the dispatch interface has eighteen operations");
static_assert(rows_in_dispid_order(), "rows are in DISPID order, 1 to 18, each once");

constexpr bool codes_well_formed() {
    for (const Descriptor &d : kDescriptors) {
        if (d.failure_code.size() != 4 || !d.failure_code.ends_with("99")) return false;
        if (!d.absent_code.empty() && (d.absent_code.size() != 4 || !d.absent_code.ends_with("00")))
            return false;
        const bool refuses = std::any_of(d.fields.begin(), d.fields.end(),
                                         [](const Field &f) { return !f.refusal.empty(); });
        // Equal values mean a mismatch: either a row refuses an argument but has no code for it,
        // or it has a code that nothing can use.
        if (refuses == d.absent_code.empty()) return false;
        // Compares the action without its first four characters to the element. An action shorter
        // than that makes substr throw, which fails the build even for the exempt rows.
        if (d.soap_action.substr(4) != d.method_element && d.rule != Rule::login &&
            d.method_element != "logout")
            return false;
    }
    return true;
}
static_assert(codes_well_formed(),
              "failure codes end in 99, absent codes in 00, and only refusing rows have one");

}  // namespace

std::span<const Descriptor> descriptors() noexcept { return kDescriptors; }

const Descriptor *find_descriptor(std::int32_t dispid) noexcept {
    if (dispid < 1 || dispid > static_cast<std::int32_t>(std::size(kDescriptors))) return nullptr;
    // DISPID 18 reads index 17; the check above keeps 0 and negative numbers out.
    return &kDescriptors[dispid - 1];
}

const Descriptor *find_descriptor(std::string_view method) noexcept {
    for (const Descriptor &d : kDescriptors)
        if (d.method == method) return &d;
    return nullptr;
}

}  // namespace korvane
