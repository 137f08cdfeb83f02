// c_outbox.cpp - the outbox's C interface (korvane/outbox.h) over korvane::Outbox.
#include <korvane/outbox.h>
#include <korvane/outbox.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

struct korvane_outbox {
    std::unique_ptr<korvane::Outbox> outbox;
};

namespace korvane {
Agent *agent_of(korvane_agent *agent) noexcept;  // src/component/c_abi.cpp
namespace {

char *copy_out(const std::string &text) noexcept {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int32_t code_of(const OutboxError &e) noexcept { return static_cast<int32_t>(e.code); }

int32_t report(const OutboxError &e, char **error) noexcept {
    if (error) *error = e.ok() ? nullptr : copy_out(e.text);
    return code_of(e);
}

static_assert(static_cast<int>(OutboxCode::out_of_memory) == KORVANE_OUTBOX_OUT_OF_MEMORY);
static_assert(static_cast<int>(DeliveryClass::quarantined) == KORVANE_DELIVERY_QUARANTINED);

}  // namespace
}  // namespace korvane

using namespace korvane;

extern "C" {

void korvane_outbox_options_init(korvane_outbox_options *options) {
    if (!options) return;
    const OutboxOptions d;
    *options = korvane_outbox_options{d.limits.max_bytes, d.limits.max_records, d.limits.reserve_bytes,
                                      static_cast<uint32_t>(d.backoff_base.count()),
                                      static_cast<uint32_t>(d.backoff_cap.count()), nullptr, 0};
}

int32_t korvane_outbox_open(const char *directory, const korvane_outbox_options *options, korvane_outbox **outbox,
                            char **error) {
    if (error) *error = nullptr;
    if (!outbox) return KORVANE_OUTBOX_INVALID;
    *outbox = nullptr;
    if (!directory) return report({OutboxCode::invalid, "no folder given for the outbox"}, error);
    try {
        OutboxOptions o;
        if (options) {
            o.limits = {options->max_bytes, options->max_records, options->reserve_bytes};
            o.backoff_base = std::chrono::milliseconds(options->backoff_base_ms);
            o.backoff_cap = std::chrono::milliseconds(options->backoff_cap_ms);
            for (size_t i = 0; i < options->try_again_count && options->try_again_prefixes; ++i)
                if (options->try_again_prefixes[i]) o.try_again_prefixes.emplace_back(options->try_again_prefixes[i]);
        }
        OutboxError e;
        auto handle = std::make_unique<korvane_outbox>();
        handle->outbox = Outbox::open(directory, o, e);
        if (!handle->outbox) return report(e, error);
        *outbox = handle.release();
        return KORVANE_OUTBOX_OK;
    } catch (...) {
        return report({OutboxCode::out_of_memory, "out of memory"}, error);
    }
}

void korvane_outbox_close(korvane_outbox *outbox) { delete outbox; }

int32_t korvane_outbox_put(korvane_outbox *outbox, int32_t dispid, const korvane_arg *args, size_t nargs,
                           uint64_t *id, char **error) {
    if (error) *error = nullptr;
    if (id) *id = 0;
    if (!outbox || (!args && nargs)) return report({OutboxCode::invalid, "no outbox or no arguments"}, error);
    try {
        std::vector<Variant> variants;
        variants.reserve(nargs);
        for (size_t i = 0; i < nargs; ++i) {
            if (args[i].type == KORVANE_ARG_LONG) variants.emplace_back(args[i].value);
            else if (args[i].type == KORVANE_ARG_TEXT) variants.emplace_back(args[i].text);
            else return report({OutboxCode::invalid, "argument " + std::to_string(i + 1) + " is neither a text nor a long"}, error);
        }
        const PutResult r = outbox->outbox->put(dispid, variants);
        if (id) *id = r.id;
        return report(r.error, error);
    } catch (...) {
        return report({OutboxCode::out_of_memory, "out of memory"}, error);
    }
}

int32_t korvane_outbox_deliver(korvane_outbox *outbox, korvane_agent *agent, const char *device_id,
                               const char *device_key, uint64_t max_records, korvane_outbox_report *out) {
    if (out) *out = korvane_outbox_report{0, 0, 0, 0, 0, KORVANE_DELIVERY_NONE, 0, nullptr};
    Agent *a = agent_of(agent);
    if (!outbox || !a || !out) return KORVANE_OUTBOX_INVALID;
    DeliverBudget budget;
    budget.max_records = max_records;
    const DeliverReport r = outbox->outbox->deliver(*a, device_id ? Text(device_id) : Text(), device_key ? Text(device_key) : Text(), budget);
    *out = korvane_outbox_report{r.attempts, r.delivered, r.refused, r.quarantined, r.ambiguous,
                                 static_cast<int32_t>(r.stopped), r.not_due ? 1 : 0, nullptr};
    const std::string &text = !r.error.ok() ? r.error.text : r.text;
    if (!text.empty()) out->text = copy_out(text);
    return code_of(r.error);
}

int32_t korvane_outbox_status(korvane_outbox *outbox, korvane_outbox_status_info *status) {
    if (!outbox || !status) return KORVANE_OUTBOX_INVALID;
    try {
        const OutboxStatus s = outbox->outbox->status();
        *status = korvane_outbox_status_info{s.pending, s.bytes, s.oldest_age_s, s.refused, s.quarantined,
                                        s.ambiguous_attempts, static_cast<int32_t>(s.last_failure),
                                        s.last_failure_text.empty() ? nullptr : copy_out(s.last_failure_text),
                                        s.next_attempt_ms};
        return KORVANE_OUTBOX_OK;
    } catch (...) {
        return KORVANE_OUTBOX_OUT_OF_MEMORY;
    }
}

int32_t korvane_outbox_verify(korvane_outbox *outbox, uint64_t *quarantined, char **error) {
    if (error) *error = nullptr;
    if (!outbox) return KORVANE_OUTBOX_INVALID;
    return report(outbox->outbox->verify(quarantined), error);
}

int32_t korvane_outbox_retry(korvane_outbox *outbox, uint64_t id, char **error) {
    if (error) *error = nullptr;
    if (!outbox) return KORVANE_OUTBOX_INVALID;
    return report(outbox->outbox->retry(id), error);
}

int32_t korvane_outbox_drop(korvane_outbox *outbox, uint64_t id, char **error) {
    if (error) *error = nullptr;
    if (!outbox) return KORVANE_OUTBOX_INVALID;
    return report(outbox->outbox->drop(id), error);
}

}  // extern "C"
