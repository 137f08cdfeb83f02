// records.cpp - calls by record (korvane/records.hpp): each record checked against its row,
// and sent as the row's method sends its arguments.
#include <korvane/agent.hpp>
#include <korvane/records.hpp>

#include "agent/agent_impl.hpp"
#include "operations/operation_macros.hpp"
#include "soap/rpc_call.hpp"

#include <korvane/dispatch.hpp>
#include <korvane/operations.hpp>

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace korvane {
namespace records_checked {

constexpr bool all(std::initializer_list<bool> checks) {
    for (const bool check : checks)
        if (!check) return false;
    return true;
}

// Each record against its row, at compile time:
// - kinds: every field the row names has its parameter's type (Text, or std::int32_t);
// - order: the row's parameters, designated in row order, initialise the record (a field
//   out of order does not compile);
// - count: the record binds to exactly as many names as the row has parameters (a field the
//   row lacks does not compile); a record of a row without parameters is empty.
#define KV_KIND_KV_TEXT(name, element, ...) std::is_same_v<decltype(Record::name), Text>
#define KV_KIND_KV_REFUSED_TEXT(name, element, ...) std::is_same_v<decltype(Record::name), Text>
#define KV_KIND_KV_REFUSED_TEXT_AS(name, element, refusal, ...) std::is_same_v<decltype(Record::name), Text>
#define KV_KIND_KV_FILE(name, element, ...) std::is_same_v<decltype(Record::name), Text>
#define KV_KIND_KV_DEVICE_KEY(name, element, ...) std::is_same_v<decltype(Record::name), Text>
#define KV_KIND_KV_DEVICE_KEY_NOT_SENT(name, ...) std::is_same_v<decltype(Record::name), Text>
#define KV_KIND_KV_LONG(name, ...) std::is_same_v<decltype(Record::name), std::int32_t>
#define KV_DESIGNATE_KV_TEXT(name, element, ...) .name = {}
#define KV_DESIGNATE_KV_REFUSED_TEXT(name, element, ...) .name = {}
#define KV_DESIGNATE_KV_REFUSED_TEXT_AS(name, element, refusal, ...) .name = {}
#define KV_DESIGNATE_KV_FILE(name, element, ...) .name = {}
#define KV_DESIGNATE_KV_DEVICE_KEY(name, element, ...) .name = {}
#define KV_DESIGNATE_KV_DEVICE_KEY_NOT_SENT(name, ...) .name = {}
#define KV_DESIGNATE_KV_LONG(name, ...) .name = {}
#define KORVANE_OPERATION(dispid, Method, fields, ...)                                                   \
    namespace Method {                                                                                   \
    using Record = korvane::Method;                                                                      \
    static_assert(std::is_aggregate_v<Record>, "records.hpp: " #Method " is not a plain record");       \
    static_assert(all({true __VA_OPT__(, KV_FOR_EACH(KV_KIND, __VA_ARGS__))}),                          \
                  "records.hpp: a field of " #Method " is not of its parameter's kind");                \
    __VA_OPT__(constexpr Record in_row_order{KV_FOR_EACH(KV_DESIGNATE, __VA_ARGS__)};)                   \
    static_assert(__VA_OPT__([] {                                                                       \
                      [[maybe_unused]] const auto [KV_FOR_EACH(KV_NAME, __VA_ARGS__)] = Record{};      \
                      return true;                                                                       \
                  }() ||) std::is_empty_v<Record>,                                                        \
                  "records.hpp: " #Method " has fields its row does not");                              \
    }
#include "operations/operations.def"

}  // namespace records_checked

// A record's call: its fields in row order, through the row's own skeleton.
#define KV_FIELD_KV_TEXT(name, element, ...) record.name
#define KV_FIELD_KV_REFUSED_TEXT(name, element, ...) record.name
#define KV_FIELD_KV_REFUSED_TEXT_AS(name, element, refusal, ...) record.name
#define KV_FIELD_KV_FILE(name, element, ...) record.name
#define KV_FIELD_KV_DEVICE_KEY(name, element, ...) record.name
#define KV_FIELD_KV_DEVICE_KEY_NOT_SENT(name, ...) record.name
#define KV_FIELD_KV_LONG(name, ...) record.name
#define KORVANE_OPERATION(dispid, Method, fields, ...)                                               \
    std::string Agent::call([[maybe_unused]] const korvane::Method &record) {                        \
        return run_operation(*impl_, operations()[(dispid) - 1],                                     \
                             std::initializer_list<Variant>{KV_FOR_EACH(KV_FIELD, __VA_ARGS__)})     \
            .value_or(std::string());                                                                \
    }
#include "operations/operations.def"

}  // namespace korvane
