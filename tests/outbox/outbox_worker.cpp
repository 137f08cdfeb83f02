// outbox_worker.cpp - the process the kill -9 loop kills: puts records with three pictures and
// delivers them, over and over (a round first, then two puts), logging each put that returned its id ("p ID") and each
// round that ended ("d"), until it is killed.
//   outbox_worker DIR KEY PICTURE LOG
#include <korvane/agent.hpp>
#include <korvane/operations.hpp>
#include <korvane/outbox.hpp>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace korvane;

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    const std::string picture = argv[3];
    const int log = ::open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    OutboxOptions options;
    options.limits.reserve_bytes = 0;
    OutboxError error;
    std::unique_ptr<Outbox> outbox = Outbox::open(argv[1], options, error);
    if (!outbox) {
        std::fprintf(stderr, "%s\n", error.text.c_str());
        return 1;
    }
    const Operation *op = nullptr;
    for (const Operation &o : operations())
        if (o.service_reply == ServiceReply::ok && o.has_attachments() && !op) op = &o;
    std::vector<Variant> args;
    int files = 0;
    for (const Parameter &p : op->parameters) {
        if (p.is_number()) args.emplace_back(std::int32_t{1});
        else if (p.kind == ParameterKind::file) args.emplace_back(files++ < 3 ? std::string_view(picture) : std::string_view());
        else args.emplace_back(std::string_view("kill-loop"));
    }
    Agent agent;
    // A round of delivery first (what earlier workers left), then two puts, and so on.
    for (unsigned i = 0;; ++i) {
        if (i % 3) {
            const PutResult r = outbox->put(op->dispid, args);
            if (r.ok()) {
                const std::string line = "p " + std::to_string(r.id) + "\n";
                if (::write(log, line.data(), line.size()) < 0) return 1;
            }
        } else {
            DeliverBudget budget;
            budget.ignore_backoff = true;
            outbox->deliver(agent, std::string_view("dev-kill"), std::string_view(argv[2]), budget);
            if (::write(log, "d\n", 2) < 0) return 1;
        }
    }
}
