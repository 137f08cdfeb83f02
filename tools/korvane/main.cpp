// main.cpp - the korvane command-line tool: the embedded service (serve), one call (call), a
// session script (run), device keys (key), the demo, registration and the about box.
#include "argument_checks.hpp"
#include "calls.hpp"
#include "commands.hpp"
#include "outbox_command.hpp"
#include "page_access.hpp"
#include "reply_codes.hpp"
#include "service.hpp"
#include "wsdl.hpp"

#include <korvane/component.hpp>
#include <korvane/device_key.hpp>
#include <korvane/korvane.h>
#include <korvane/status.hpp>
#include <korvane/version.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <sys/resource.h>

namespace {

using namespace korvane;
using namespace korvane::tool;

// Closing paragraph of the `serve --help` code list, appended by service_codes_help(). The option
// names in it are plain text, so renaming an option in main() means editing it here as well.
constexpr const char *kServiceCodesNotes = R"(Codes marked Fault come as a SOAP Fault whose faultstring is the text; the others as an
ordinary reply; the faultcode is SOAP-ENV:Server for the service's own failures (E005, E090)
and SOAP-ENV:Client for the request's. A request whose head misses its deadline
(--head-timeout), whose body falls below the rate floor (--min-rate over --rate-window) or
misses --request-timeout, or that stands silent (--read-timeout) is dropped: its connection is
closed without a reply.
Each accepted call is one line of STORE/records.jsonl, written before the reply (and
fsync'd with --fsync); attachments are stored beside it as
<record>-<operation>-<n>.<extension>.)";

// The service's reply codes as `serve --help` lists them, from the service's one table.
std::string service_codes_help() {
    // Each entry becomes a head ("  code^rest") and its meaning in a second column, wrapped by
    // hand at 100 characters. The text is built from the table, so a new entry in kReplyCodes
    // appears in the help without an edit here.
    std::string text = "Replies of the service (the result text a call returns):\n";
    constexpr std::size_t kIndent = 21, kWidth = 100;
    for (const service::ReplyCode &c : service::kReplyCodes) {
        std::string line = "  " + std::string(c.code) + "^" + std::string(c.rest);
        // Pads the head to the meaning's column, with at least two blanks after it. A code and
        // rest of 10 characters give a head of 13, padded to 21; one of 25 characters gives 28, so
        // the size + 2 rule wins and the meaning starts at 30.
        line.resize(std::max<std::size_t>(line.size() + 2, kIndent), ' ');
        std::string words(c.meaning);
        // Only a status other than 200 is worth showing. It is added to the words before wrapping,
        // so it counts toward the line width like the rest of the meaning.
        if (c.http != "200") words += " [HTTP " + std::string(c.http) + "]";
        // The meaning wrapped under itself.
        std::size_t column = line.size();
        // Takes one word per turn. The last word has no blank after it: find() gives npos, min()
        // turns that into the length, and the step past it ends the loop.
        for (std::size_t at = 0; at < words.size();) {
            const std::size_t end = std::min(words.find(' ', at), words.size());
            const std::string word = words.substr(at, end - at);
            // Wraps when a blank and the word would pass column 100: at column 95 a word of 4
            // still fits (100) and one of 5 moves down (101). The column > kIndent test keeps a
            // word wider than the whole column from wrapping again and again; it is printed
            // overlong on a line of its own.
            if (column > kIndent && column + 1 + word.size() > kWidth) {
                text += line + "\n";
                line = std::string(kIndent, ' ');
                column = kIndent;
            } else if (column > kIndent || line.size() > kIndent) {
                // A blank goes before a word unless it is the first at the indent, so wrapped
                // lines start flush under each other.
                line += ' ';
                ++column;
            }
            line += word;
            column += word.size();
            // Steps over the blank that ended the word.
            at = end + 1;
        }
        // The last line of an entry is still pending when the loop ends, even if the meaning was
        // empty.
        text += line + "\n";
    }
    return text + kServiceCodesNotes;
}

// Second part of the `serve --help` footer, placed by main() between the reply codes and the fault
// rules. Its lines are broken by hand, and the option names in it have to follow those declared in
// main().
constexpr const char *kInspectorHelp = R"(The inspector page: open http://ADDR:PORT/ in a browser (same port; SOAP stays on POST).
It lists every request, accepted and rejected, newest first and live, with its values,
pictures, DIME records, headers and envelope (session ids masked as ***), the live sessions,
and the scripted faults. Read-only. On a loopback address it answers only to the loopback
names (127.0.0.1, localhost). On any other address the page, its API, files and the WSDL need
the page token printed at start (page: URL?token=...), kept by the browser in a cookie, and the
Host must name this machine (its addresses, host name, --page-host names). SOAP needs neither;
--no-page serves SOAP alone. GET /?wsdl gives the WSDL of the eighteen operations.)";

// Splits "ADDR:PORT" ("[::1]:8080" for IPv6).
bool parse_listen(const std::string &text, std::string &address, int &port) {
    // The last colon is the one before the port, so the colons inside an IPv6 address stay with
    // the address: "[::1]:8080" splits into "[::1]" and "8080".
    const auto colon = text.rfind(':');
    // An address is required: "8086" and ":8086" are both refused.
    if (colon == std::string::npos || colon == 0) return false;
    address = text.substr(0, colon);
    // The brackets only mark off the address in the text; the stored address is without them,
    // "::1" for "[::1]".
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    try {
        std::size_t used = 0;
        port = std::stoi(text.substr(colon + 1), &used);
        return used == text.size() - colon - 1 && port >= 0 && port <= 65535;
    } catch (const std::exception &) {
        return false;
    }
}

// What the parser fills for serve. Most options write straight into settings; the ones kept beside
// it need a conversion first (seconds to milliseconds, ADDR:PORT, files to read, an inverted
// flag), which serve_command() makes before the service is built.
struct ServeOptions {
    std::string listen = "127.0.0.1:8086";
    std::vector<std::string> faults;   // --fault RULE
    std::string faults_file;           // --faults FILE
    service::Settings settings;
    // Times are in seconds and may have fractions. The values set here are also the defaults the
    // help shows.
    double head_timeout = 10;
    double read_timeout = 10;
    // 0 stands for no limit, unlike the neighbouring timeouts, whose options refuse 0.
    double request_timeout = 0;
    double rate_window = 30;
    double grace = 30;
    double session_idle = 86400;
    bool verbose = false;
    std::string page_token_file;  // --page-token-file FILE
    bool no_page = false;
};

// The page token of --page-token-file: the file's first line, without its line end.
bool read_page_token(const std::string &path, std::string &token) {
    // Binary mode leaves a carriage return in place on any platform; the trimming below takes it
    // off.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    // Only a read error counts as failure. A last line without a line end, or a file with no line
    // at all, still returns true, the latter with an empty token.
    return !in.bad();
}

// Whether the command line asks for --json, read from the words themselves: for a command
// line that did not parse.
bool asks_for_json(int argc, char **argv) {
    // Compares whole words, starting after the program's name. Since parsing failed, the options'
    // variables can't be relied on to show whether the flag was seen.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

std::chrono::milliseconds milliseconds(double seconds) {
    // The fraction is kept down to a millisecond and cut beyond it: 2.5 gives 2500 and 0.0015
    // gives 1.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Runs in three stages: check every option and file, prepare the process (signals, descriptor
// limit), then start the service and wait. A mistake in the first stage returns exit 2 before the
// service exists, and a service that can't start returns exit 1. After a successful start it
// returns only once a stop signal has come and the service has stopped.
int serve_command(ServeOptions &options) {
    // A reference, so the values the parser stored and the ones converted below end up in the same
    // object.
    service::Settings &settings = options.settings;
    if (!parse_listen(options.listen, settings.address, settings.port)) {
        std::fprintf(stderr, "korvane: --listen takes ADDR:PORT, not \"%s\"\n", options.listen.c_str());
        return kExitUsage;
    }
    // The option names and the engine's names differ: --read-timeout sets idle_timeout and
    // --request-timeout sets body_timeout.
    settings.http.head_timeout = milliseconds(options.head_timeout);
    settings.http.idle_timeout = milliseconds(options.read_timeout);
    settings.http.body_timeout = milliseconds(options.request_timeout);
    settings.http.rate_window = milliseconds(options.rate_window);
    // Kept in whole seconds, so 90.7 becomes 90.
    settings.sessions.idle = std::chrono::seconds(static_cast<long long>(options.session_idle));
    // Without --verbose the log hook is left as Settings made it. The length is passed to printf
    // because a string_view need not end in a zero byte.
    if (options.verbose)
        settings.log = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
    // A relative path is resolved against the working directory once, here, so the paths printed
    // at the start are complete.
    settings.store = std::filesystem::absolute(settings.store);
    // The option is a flag that turns the page off, the setting says whether it is on, hence the
    // negation.
    settings.page = !options.no_page;
    std::string error;
    // The file's token goes into the same field as --page-token. The parser lets only one of the
    // two options through, so this can't overwrite a token given on the command line.
    if (!options.page_token_file.empty() && !read_page_token(options.page_token_file, settings.page_token)) {
        std::fprintf(stderr, "korvane: cannot read the page token from %s\n", options.page_token_file.c_str());
        return kExitUsage;
    }
    // Covers a token from either option. No token at all is allowed and skips the check.
    if (!settings.page_token.empty() && !service::page_token_usable(settings.page_token, &error)) {
        std::fprintf(stderr, "korvane: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!options.faults_file.empty()) {
        std::ifstream in(options.faults_file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // The parser has already checked that the file exists; this catches one that exists but
        // could not be opened.
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "korvane: cannot read the fault rules %s\n", options.faults_file.c_str());
            return kExitUsage;
        }
        // One call takes the whole text of the file, while each --fault below is added as a text
        // of its own. The file's rules go in first, then those of the command line in their order.
        // The first rule refused ends the command before the service starts.
        if (!settings.faults.add(text, options.faults_file, &error)) {
            std::fprintf(stderr, "korvane: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    for (const std::string &rule : options.faults)
        if (!settings.faults.add(rule, "--fault", &error)) {
            std::fprintf(stderr, "korvane: %s\n", error.c_str());
            return kExitUsage;
        }

    // The service's threads inherit a mask without the stop signals: this thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // Must come before the Service is built: a thread takes the signal mask of the one that
    // creates it. sigwait() below also needs these signals blocked; unblocked, a SIGTERM could end
    // the process by its default action and no call would get its grace period.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE, an error the writer can
    // handle, instead of ending the whole service.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit fails with EFBIG (and the record is refused) rather
    // than ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Every connection is a descriptor: take as many as the system lets this process have.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. The result of
        // setrlimit() is not checked: if it fails, the service runs with the limit it had.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Built only after the mask, the ignored signals and the descriptor limit are in place, so all
    // of them hold for whatever it starts.
    service::Service service(settings);
    // Exit 1 rather than 2: the command line was well formed, but the service could not be brought
    // up with it.
    if (!service.start(&error)) {
        std::fprintf(stderr, "korvane: %s\n", error.c_str());
        return kExitFailed;
    }
    // Every address it listens on, each with the device key that leads a device there.
    for (const std::string &url : service.urls()) {
        // Printed after start(), so that with port 0 the URL can carry the port really in use.
        // These lines are for scripts as well as people: the key can be handed to a device as it
        // stands.
        std::printf("listening on %s\n", url.c_str());
        std::printf("device key: %s\n", encode_device_key(url).c_str());
    }
    // Printed only when the count is not 0.
    if (const std::size_t orphans = service.store().orphans_moved())
        std::printf("orphans: %zu attachment files that no record names, moved to %s\n", orphans,
                    (settings.store / "orphans").string().c_str());
    if (!settings.page)
        std::printf("page: off (--no-page)\n");
    else if (!service.page_token().empty())
        for (const std::string &url : service.urls())
            if (!service::is_loopback_address(url.substr(url.find("://") + 3, url.rfind(':') - url.find("://") - 3)))
                std::printf("page: %s?token=%s\n", url.c_str(), service.page_token().c_str());
    std::printf("store: %s\n", settings.store.string().c_str());
    // Output to a pipe or file is buffered, and the next step waits without end. Without the
    // flush, a script that reads the URL from this output would not see it until the service
    // stopped.
    std::fflush(stdout);
    // A stop signal: no new connection is taken; calls in flight finish within the grace
    // period (a second signal ends them at once).
    int signal_number = 0;
    // Takes the pending signal without running a handler, so the shutdown below is ordinary code
    // on this thread and may lock and allocate.
    sigwait(&stop_signals, &signal_number);
    // The waiting thread outlives this function's frame: it keeps its own copy of the set.
    std::thread second([stop_signals] {
        int again = 0;
        // Started only after the first signal was taken, so it sees the second. The status follows
        // the shell's convention: 128 + 2 = 130 for SIGINT, 128 + 15 = 143 for SIGTERM. _Exit runs
        // no destructors or exit handlers, so it doesn't wait for the shutdown in progress.
        if (sigwait(&stop_signals, &again) == 0) std::_Exit(128 + again);
    });
    // Detached because a second signal may never come: a join would hang, and destroying a
    // joinable std::thread ends the program.
    second.detach();
    // A stop asked for by one signal is a normal ending and returns 0.
    service.stop_gracefully(milliseconds(options.grace));
    return 0;
}

// An empty base_text means the option was not given, and the default byte 5A is used. Only the key
// goes to stdout, so the command can be used inside $(...).
int key_encode(const std::string &url, const std::string &base_text) {
    unsigned base = 0x5A;
    if (!base_text.empty()) {
        std::size_t used = 0;
        try {
            // Read as hexadecimal with or without a 0x prefix. As in parse_listen(), the count of
            // characters used shows whether the whole text was a number.
            base = static_cast<unsigned>(std::stoul(base_text, &used, 16));
        } catch (const std::exception &) {
            // Text with no number in it makes stoul throw. As base_text is not empty here, a count
            // of 0 can't equal its size, so this case falls into the same refusal below.
            used = 0;
        }
        // "A5" uses 2 of 2 characters and gives 165. "5G" uses 1 of 2 and is refused, and "1FF" is
        // read whole but is 511, above 255.
        if (used != base_text.size() || base > 0xFF) {
            std::fprintf(stderr, "korvane: --base takes a hex byte (00 to FF), not \"%s\"\n", base_text.c_str());
            return kExitUsage;
        }
    }
    // The cast to one byte loses nothing, as base was held to 0xFF above.
    std::printf("%s\n", encode_device_key(url, static_cast<std::uint8_t>(base)).c_str());
    return 0;
}

// Prints the endpoint URL a key carries. A key of anything but hex digits is refused: the
// agent would read it all the same (a piece without digits repeats the byte before), but such
// a key is a typing mistake. Bytes a URL cannot hold are shown as \xNN, with a warning.
int key_decode(const std::string &key) {
    // The optional holds the text of the mistake, and is empty for a key that may be decoded.
    if (const std::optional<std::string> mistake = key_mistake(key)) {
        std::fprintf(stderr, "korvane: %s\n", mistake->c_str());
        return kExitUsage;
    }
    const std::string url = decode_device_key(key);
    // Comparing the printable form with the URL is the test for odd bytes: they differ only if
    // something had to be rewritten. The warning goes to stderr and the command still exits 0, so
    // stdout holds nothing but the URL.
    const std::string shown = printable(url);
    if (shown != url)
        std::fprintf(stderr, "korvane: the URL holds control bytes (shown as \\xNN): the agent would use it cut at "
                             "the first zero byte\n");
    std::printf("%s\n", shown.c_str());
    return 0;
}

// Serves both register and unregister, which share the check of the result and the report. The
// module path is used only when registering.
int registration_command(bool registering, const std::string &registry, const std::string &module) {
    const std::uint32_t result = registering ? register_server(registry, module) : unregister_server(registry);
    // The result is a status, with 0 for success. A failure is shown both as its 32-bit
    // hexadecimal value and as text, and ends with exit 1.
    if (result != 0) {
        std::fprintf(stderr, "korvane: %s failed: 0x%08X %s\n", registering ? "registration" : "unregistration",
                     result, status_message(result).c_str());
        return kExitFailed;
    }
    // The control's name is a view with a length, so it is printed with %.*s instead of relying on
    // a closing zero byte.
    if (registering)
        std::printf("registered %.*s and the property page in %s\n", static_cast<int>(control_progid.size()),
                    control_progid.data(), registry.c_str());
    else
        std::printf("unregistered the control and the property page from %s\n", registry.c_str());
    return 0;
}

int about_command() {
    Agent agent;
    agent.set_option("diagnostic_log", "");
    // Must be set before AboutBox() is called: this function stands in for a window and writes the
    // dialog to stdout. The title comes first, the lines are indented by two, and the buttons are
    // joined on one line, so buttons A and B show as [ A ] [ B ].
    agent.set_dialog_presenter([](const Dialog &dialog) {
        std::printf("%s\n", dialog.title.c_str());
        for (const std::string &line : dialog.lines) std::printf("  %s\n", line.c_str());
        std::string buttons;
        for (const std::string &button : dialog.buttons) buttons += "[ " + button + " ] ";
        if (!buttons.empty()) std::printf("  %s\n", buttons.c_str());
    });
    agent.AboutBox();
    return 0;
}

// Without a name it prints one line per operation; with a name, that operation's wire names and
// then its parameters.
int operations_command(const std::string &name) {
    if (name.empty()) {
        for (const Operation &op : operations())
            std::printf("%2d  %-22.*s %zu parameter%s\n", op.dispid, static_cast<int>(op.method.size()),
                        op.method.data(), op.parameters.size(), op.parameters.size() == 1 ? "" : "s");
        return 0;
    }
    // A null result means there is no such operation. The message lists the names that exist, and
    // the exit is 2 as for other mistakes on the command line.
    const Operation *op = find_operation(name);
    if (!op) {
        std::fprintf(stderr, "korvane: unknown operation \"%s\"; the operations are: %s\n", name.c_str(),
                     operation_names().c_str());
        return kExitUsage;
    }
    // The session element is built as a temporary std::string; it lives until the printf call is
    // done, so passing its c_str() is valid.
    std::printf("%.*s  SOAPAction \"%.*s\", method element <%.*s>, session element %s\n",
                static_cast<int>(op->method.size()), op->method.data(), static_cast<int>(op->soap_action.size()),
                op->soap_action.data(), static_cast<int>(op->method_element.size()), op->method_element.data(),
                op->session_element.empty() ? "none" : ("<" + std::string(op->session_element) + ">").c_str());
    for (const Parameter &p : op->parameters) {
        const char *kind = "";
        // With no default label, a compiler can point out a new ParameterKind that lacks a
        // description here; kind starts as an empty text so that printf has a valid string in any
        // case.
        switch (p.kind) {
            // Only for text does the description depend on the parameter itself; the other kinds
            // have one fixed wording.
            case ParameterKind::text: kind = p.is_refused() ? "text, refused when left out" : "text"; break;
            case ParameterKind::file: kind = "file path, refused when left out, attached when not empty"; break;
            case ParameterKind::key: kind = "device key, not sent"; break;
            case ParameterKind::number: kind = "32-bit integer, 0 when left out"; break;
        }
        std::printf("  %-24.*s %-22.*s %s\n", static_cast<int>(p.name.size()), p.name.data(),
                    static_cast<int>(p.element.size()), p.element.data(), kind);
    }
    return 0;
}

}  // namespace

// Declares every subcommand, parses once, then hands over to the one that was given. The parser
// keeps references to the variables bound here and writes to them only during parse(), so they are
// locals of main() that outlive it. The commands' functions read them afterwards.
int main(int argc, char **argv) {
    CLI::App app{"korvane " KORVANE_VERSION_STRING
                 " - the roadside data agent's command-line tool and embedded service",
                 "korvane"};
    // Exactly one subcommand must be given: none, or two, is a parse error. The chain of tests
    // after the parse relies on this.
    app.require_subcommand(1);
    // The library's release, and the version of the device interface it implements.
    app.set_version_flag("--version",
                         std::string("korvane ") + korvane_version() + "\nlibrary " + korvane_version() +
                             ", device interface " + korvane_interface_version() + " (KORVANELib " +
                             korvane_interface_version() + ", dispatch interface _DKorvane)",
                         "Print the library's version and the device interface version it implements");
    app.footer("Example: korvane demo (a whole session against the embedded service).\n"
               "`korvane COMMAND --help` for each command.");

    // serve
    ServeOptions serve;
    CLI::App *serve_cmd = app.add_subcommand("serve", "Run the embedded service (the service side of all eighteen operations)");
    // capture_default_str() takes the text for the help from the bound variable as it is at this
    // moment, so a default is written once, in its struct, and must be set before this call.
    serve_cmd->add_option("--listen", serve.listen, "ADDR:PORT to listen on; port 0 picks a free one")
        ->capture_default_str();
    serve_cmd->add_option("--store", serve.settings.store, "directory of records.jsonl and the attachments")
        ->capture_default_str();
    serve_cmd->add_option("--device", serve.settings.devices, "device allowed to log in (repeatable; default: any)");
    serve_cmd->add_option("--sync-time", serve.settings.answers.sync_time,
                          "QuerySyncTime's answer (default: the service's clock, YYYY-MM-DD HH:MM:SS)");
    serve_cmd->add_option("--limit-speed", serve.settings.answers.limit_speed, "QueryLimitSpeed's answer")
        ->capture_default_str();
    serve_cmd->add_option("--violate-speed", serve.settings.answers.violate_speed, "QueryViolateSpeed's answer")
        ->capture_default_str();
    // With false, the size units count in 1024s whether written KB or KiB, so 64MB and 64MiB both
    // give 67108864. The transform rewrites the word to a plain number before it is stored.
    serve_cmd->add_option("--max-body", serve.settings.http.max_body, "largest request body accepted (e.g. 64MiB)")
        ->transform(CLI::AsSizeValue(false))
        ->capture_default_str();
    serve_cmd->add_option("--max-envelope", serve.settings.upload.max_envelope,
                          "largest SOAP envelope accepted; a plain (non-DIME) body is one")
        ->transform(CLI::AsSizeValue(false))
        ->capture_default_str();
    // PositiveNumber refuses 0 at parse time, since this limit can't be switched off.
    serve_cmd->add_option("--head-timeout", serve.head_timeout,
                          "seconds from a connection's opening by which its request head must be whole")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // NonNegativeNumber rather than PositiveNumber: 0 is a valid value here and means no limit.
    serve_cmd->add_option("--request-timeout", serve.request_timeout,
                          "seconds from the end of the head by which the whole body must have arrived; 0: no limit")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    // Works together with --rate-window: 1KiB with the default window of 30 seconds asks for 1024
    // * 30 = 30720 bytes in each window.
    serve_cmd->add_option("--min-rate", serve.settings.http.min_rate,
                          "bytes a second a body must average over every --rate-window (e.g. 1KiB); 0: no floor")
        ->transform(CLI::AsSizeValue(false))
        ->capture_default_str();
    serve_cmd->add_option("--rate-window", serve.rate_window, "seconds over which --min-rate is measured")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // Range includes both ends. A value outside it is a parse error, so it ends with exit 2 and
    // serve_command() doesn't have to check it again.
    serve_cmd->add_option("--max-open-attachments", serve.settings.upload.max_open_attachments,
                          "attachment files being received at once, in all; beyond, 503 (E005)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}))
        ->capture_default_str();
    serve_cmd->add_option("--read-timeout", serve.read_timeout,
                          "seconds of silence after which a connection is closed (whole seconds)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serve_cmd->add_option("--max-connections", serve.settings.http.max_connections,
                          "connections open at once; beyond, 503 (E005)")
        ->check(CLI::Range(1u, 100000u))
        ->capture_default_str();
    serve_cmd->add_option("--max-connections-per-peer", serve.settings.http.max_connections_per_peer,
                          "connections open at once from one client address; beyond, 503 (E005)")
        ->check(CLI::Range(1u, 100000u))
        ->capture_default_str();
    serve_cmd->add_option("--threads", serve.settings.http.threads, "event threads of the HTTP engine")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    serve_cmd->add_option("--session-idle", serve.session_idle, "seconds after which an unused session expires")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serve_cmd->add_option("--max-sessions", serve.settings.sessions.most,
                          "live sessions at most; a login beyond ends the one used least recently")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}))
        ->capture_default_str();
    serve_cmd->add_flag("--fsync", serve.settings.fsync, "fsync each record and its attachments before replying");
    serve_cmd->add_option("--fault", serve.faults, "a scripted fault, e.g. 'WriteFlux status 503' (repeatable; below)");
    // May be combined with --fault; serve_command() loads both.
    serve_cmd->add_option("--faults", serve.faults_file, "a file of scripted faults, one rule per line")
        ->check(CLI::ExistingFile);
    serve_cmd->add_option("--keep-rejected", serve.settings.journal.kept_files,
                          "rejected requests whose bytes are kept in STORE/rejected/ (the oldest go first)")
        ->capture_default_str();
    serve_cmd->add_option("--keep-rejected-size", serve.settings.journal.kept_bytes,
                          "and their total size; one request is kept up to 16 MiB")
        ->transform(CLI::AsSizeValue(false))
        ->capture_default_str();
    CLI::Option *tls_cert = serve_cmd->add_option("--tls-cert", serve.settings.tls_cert,
                                                  "serve https with this certificate chain (PEM)")
                                ->check(CLI::ExistingFile);
    CLI::Option *tls_key = serve_cmd->add_option("--tls-key", serve.settings.tls_key,
                                                 "the private key of --tls-cert (PEM)")
                               ->check(CLI::ExistingFile);
    // needs() works in one direction only, so it is stated twice: a certificate without its key,
    // or a key without its certificate, is a parse error.
    tls_cert->needs(tls_key);
    tls_key->needs(tls_cert);
    serve_cmd->add_flag("--verbose", serve.verbose, "log one line per request to stderr");
    // The pointer is kept so that --page-token-file can exclude this option: both end up in
    // settings.page_token, and giving both is refused at parse time.
    CLI::Option *page_token = serve_cmd->add_option(
        "--page-token", serve.settings.page_token,
        "the token the page needs on a non-loopback address (default: a random one, printed at start)");
    serve_cmd->add_option("--page-token-file", serve.page_token_file, "read the page token from this file's first line")
        ->check(CLI::ExistingFile)
        ->excludes(page_token);
    serve_cmd->add_option("--page-host", serve.settings.page_hosts,
                          "a further Host name the page answers to, e.g. a DNS name of this machine (repeatable)");
    serve_cmd->add_flag("--no-page", serve.no_page, "serve SOAP alone: no page, API, files or WSDL");
    // 0 is allowed and gives calls in flight no time to finish.
    serve_cmd->add_option("--grace", serve.grace,
                          "seconds calls in flight may take to finish after SIGTERM or SIGINT before the service stops")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    // The footer is put together on every run of the tool, whichever command is given, so the
    // functions and texts used here must not depend on parsed options.
    serve_cmd->footer("Example: korvane serve --listen 127.0.0.1:8086 --store /tmp/store --device 320100000001\n\n" +
                      service_codes_help() + "\n\n" + kInspectorHelp + "\n\n" + service::kFaultRulesHelp);

    // call
    CallOptions call;
    std::string call_operation;
    // The words stay unsplit here; call_command() gets them as typed, so the difference between a
    // parameter left out and an empty one (name=) is not lost.
    std::vector<std::string> call_words;
    CLI::App *call_cmd = app.add_subcommand("call", "Run one operation with named parameters and print its result text");
    call_cmd->add_option("operation", call_operation, "operation name, e.g. QuerySyncTime")->required();
    call_cmd->add_option("parameters", call_words,
                         "name=value per parameter; a parameter left out is absent, name= is empty");
    call_cmd->add_option("--device", call.device, "log in as this device first (InitTrans) and out after (CloseTrans)");
    call_cmd->add_option("--key", call.key, "device key of the login");
    call_cmd->add_option("--endpoint", call.endpoint, "endpoint URL of the login, encoded into a key for you");
    call_cmd->add_flag("--verbose", call.verbose, "print the login's and logout's results on stderr");
    call_cmd->add_flag("--fail-on-reply", call.fail_on_reply,
                       "exit 3 when the service's reply does not begin with 0000 (an error text of the service)");
    // call, run and demo take the same agent options from this one function, each bound to the
    // agent part of its own options, so an option added there appears in all three.
    add_agent_options(*call_cmd, call.agent);
    call_cmd->footer(
        std::string("Examples:\n"
                    "  korvane call QueryLimitSpeed lpszDeviceId=320100000001 lpszDirectId=01 \\\n"
                    "      lpszCarType=02 --device 320100000001 --endpoint http://127.0.0.1:8086/\n"
                    "  korvane call InitTrans lpszDeviceId=320100000001 --endpoint http://127.0.0.1:8086/ --json\n"
                    "Every argument the agent would refuse as absent is listed before anything is sent (exit 2).\n"
                    "`korvane operations NAME` lists the parameters of an operation.\n\n") +
        kExitCodesHelp);

    // outbox
    OutboxCommand outbox;
    // Declares its own options on the object given, which has to live until outbox_command() has
    // run.
    CLI::App *outbox_cmd = add_outbox_command(app, outbox);

    // run
    RunOptions run_options;
    std::string run_file;
    CLI::App *run_cmd = app.add_subcommand("run", "Run a session script: one `OPERATION name=value ...` per line, on one agent");
    run_cmd->add_option("file", run_file, "the script, or - for stdin")->required();
    run_cmd->add_flag("--fail-on-reply", run_options.fail_on_reply,
                      "exit 3 when a reply of the service does not begin with 0000 (an error text of the service)");
    add_agent_options(*run_cmd, run_options.agent);
    run_cmd->footer(
        std::string("Example:\n"
                    "  printf '%s\\n' 'InitTrans lpszDeviceId=320100000001 lpszDeviceKey=KEY' \\\n"
                    "      QuerySyncTime CloseTrans | korvane run -\n"
                    "Words are quoted as in a POSIX shell; # starts a comment. Every line is checked before the\n"
                    "first call. One line is printed per call: LINE OPERATION: RESULT TEXT (with --json, one\n"
                    "object per call with its \"line\"). A line that leaves out an argument the agent refuses gets\n"
                    "the agent's refusal, as a host would; stderr names the parameter the refusal means. The\n"
                    "exit status is that of the first call the agent refused or failed, else 3 with\n"
                    "--fail-on-reply when some reply does not begin with 0000, else 0.\n\n") +
        kExitCodesHelp);

    // key
    CLI::App *key_cmd = app.add_subcommand("key", "Make and read device keys");
    // `key` alone is a parse error, which is why the tests after the parse look at encode and
    // decode and not at key itself.
    key_cmd->require_subcommand(1);
    std::string key_url, key_base, key_text;
    CLI::App *encode_cmd = key_cmd->add_subcommand("encode", "Make the device key of an endpoint URL");
    encode_cmd->add_option("url", key_url, "endpoint URL")->required();
    // Taken as text and not as a number, because key_encode() reads it as hexadecimal and tells an
    // absent base from a given one by the empty string.
    encode_cmd->add_option("--base", key_base, "base as a hex byte (default 5A)");
    encode_cmd->footer("Example: korvane key encode http://192.0.2.10:8086/ws");
    key_cmd->footer("Examples: korvane key encode http://192.0.2.10:8086/ws; korvane key decode KEY");
    CLI::App *decode_cmd = key_cmd->add_subcommand(
        "decode", "Read the endpoint URL of a device key (exit 2 for a key that is not hexadecimal)");
    decode_cmd->add_option("key", key_text, "device key")->required();
    decode_cmd->footer("Example: korvane key decode \"$(korvane key encode http://192.0.2.10:8086/ws)\"");

    // demo
    DemoOptions demo;
    CLI::App *demo_cmd = app.add_subcommand("demo", "Run a whole session through every operation against the embedded service");
    demo_cmd->add_option("--dir", demo.directory, "directory for the samples and the store (default: a new one under $TMPDIR or /tmp)");
    demo_cmd->add_option("--endpoint", demo.endpoint,
                         "run the session against the service at this URL instead of the embedded one");
    demo_cmd->add_flag("--verbose", demo.verbose, "show the service's log on stderr");
    add_agent_options(*demo_cmd, demo.agent);
    demo_cmd->footer(std::string("Examples: korvane demo; korvane demo --endpoint http://127.0.0.1:8086/ --json\n"
                                 "The exit status is that of the first call the agent refused or failed, else 3\n"
                                 "when some reply does not begin with 0000, else 0.\n\n") +
                     kExitCodesHelp);

    // wsdl
    std::string wsdl_endpoint = "http://127.0.0.1:8086/";
    CLI::App *wsdl_cmd = app.add_subcommand("wsdl", "Print the service contract of the eighteen operations as WSDL 1.1");
    // The default shown matches the address serve listens on by default, so the two should be
    // changed together.
    wsdl_cmd->add_option("--endpoint", wsdl_endpoint, "endpoint URL the document names as the service's address")
        ->capture_default_str();
    wsdl_cmd->footer(
        "Example: korvane wsdl --endpoint http://192.0.2.10:8086/ > korvane.wsdl\n"
        "rpc style, literal parts, the SOAPAction of each operation, one part per element in wire\n"
        "order. A running `korvane serve` answers GET /?wsdl with the same document, its own URL as\n"
        "the endpoint.");

    // register, unregister, about, operations
    std::string registry, module;
    // Shares the registry variable with unregister; only one of the two can be given in a run, so
    // they don't clash.
    CLI::App *register_cmd = app.add_subcommand("register", "Register the component in a registry directory");
    register_cmd->add_option("--registry", registry, "registry directory")->required();
    register_cmd->add_option("--module", module, "module path to record (default: this program)");
    register_cmd->footer("Example: korvane register --registry /tmp/registry");
    CLI::App *unregister_cmd = app.add_subcommand("unregister", "Remove the component from a registry directory");
    unregister_cmd->add_option("--registry", registry, "registry directory")->required();
    unregister_cmd->footer("Example: korvane unregister --registry /tmp/registry");
    CLI::App *about_cmd = app.add_subcommand("about", "Show the about box");
    about_cmd->footer("Example: korvane about");
    std::string operation_name;
    CLI::App *operations_cmd = app.add_subcommand("operations", "List the operations, or one operation's parameters");
    // Not required: without it the name stays empty and operations_command() lists all operations.
    operations_cmd->add_option("name", operation_name, "operation name");
    operations_cmd->footer("Examples: korvane operations; korvane operations WriteFlux");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version through the same exception type, with a code of 0.
        // exit() prints the help, the version or the error message, so nothing more is printed
        // here for a person to read.
        const int code = app.exit(e);
        if (code == 0) return 0;
        // A script that asked for JSON gets its object for a command line it got wrong too.
        if (asks_for_json(argc, argv)) print_usage_json({e.what(), {}, "korvane --help lists the commands"});
        // CLI11 has nonzero codes of its own for each kind of mistake; they are folded into exit
        // 2, the one the help text promises for a wrong command line.
        return kExitUsage;
    }

    // The parse let exactly one command through, so the order of these tests doesn't matter. Each
    // command's return value is the exit status of the process.
    if (serve_cmd->parsed()) return serve_command(serve);
    if (call_cmd->parsed()) return call_command(call, call_operation, call_words);
    if (run_cmd->parsed()) return run_command(run_options, run_file);
    if (outbox_cmd->parsed()) return outbox_command(outbox);
    if (encode_cmd->parsed()) return key_encode(key_url, key_base);
    if (decode_cmd->parsed()) return key_decode(key_text);
    if (demo_cmd->parsed()) return demo_command(demo);
    if (wsdl_cmd->parsed()) {
        const std::string document = service::service_wsdl(wsdl_endpoint);
        // Written by length and with no format string, so percent signs in the document are left
        // alone and nothing is added after it.
        std::fwrite(document.data(), 1, document.size(), stdout);
        return 0;
    }
    if (register_cmd->parsed()) return registration_command(true, registry, module);
    // There is no module to record when unregistering, so an empty one is passed.
    if (unregister_cmd->parsed()) return registration_command(false, registry, {});
    if (about_cmd->parsed()) return about_command();
    if (operations_cmd->parsed()) return operations_command(operation_name);
    // A fallback for a subcommand that was declared above but has no test here.
    return kExitUsage;
}
