// peer.cpp - an independent reader of the agent's DIME requests, built on gSOAP. It serves
// writeMobileEPVInfo on a loopback port, prints the port on its first line of output, and
// answers each request with what gSOAP made of it:
//   "sid=<sid>|video=<strVideoLocalPath1>|n=<count>" then "|<size>,<type>,<fnv-1a>,<id>"
// for every attachment on soap->dime.list, in the order received.
#include "soapH.h"
#include "peer.nsmap"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string hash_of(const char *data, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3u;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace

int main() {
    // The peer gives up on its own after a minute, should its test never stop it.
    alarm(60);
    soap *ctx = soap_new1(SOAP_XML_IGNORENS);  // the agent's RPC elements carry no namespace
    ctx->bind_flags = SO_REUSEADDR;
    ctx->accept_timeout = 60;
    ctx->recv_timeout = 30;
    ctx->send_timeout = 30;
    if (!soap_valid_socket(soap_bind(ctx, "127.0.0.1", 0, 16))) {
        soap_print_fault(ctx, stderr);
        return 1;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(ctx->master, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 1;
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        if (!soap_valid_socket(soap_accept(ctx))) break;
        soap_serve(ctx);  // a request it cannot serve gets a Fault; the next one is served
        soap_destroy(ctx);
        soap_end(ctx);
    }
    soap_free(ctx);
    return 0;
}

int ns__writeMobileEPVInfo(soap *ctx, char *sid, char *, char *, char *, char *, char *, char *,
                           char *, char *, char *, char *, char *, char *, char *, int, int, int,
                           char *, char *, int, char *, char *, char *, char *, char *, char *,
                           char *, char *, char *strVideoLocalPath1, char *, char *, char *, char *,
                           char *, int, int, char *, char *, char *, char *, char *, char *, char *,
                           char *, char *, char *, char **result) {
    std::string report = "sid=" + std::string(sid ? sid : "") +
                         "|video=" + std::string(strVideoLocalPath1 ? strVideoLocalPath1 : "");
    std::size_t count = 0;
    std::string items;
    for (soap_multipart::iterator it = ctx->dime.begin(); it != ctx->dime.end(); ++it) {
        ++count;
        items += "|" + std::to_string((*it).size) + "," + ((*it).type ? (*it).type : "") + "," +
                 hash_of((*it).ptr, (*it).size) + "," + ((*it).id ? (*it).id : "");
    }
    report += "|n=" + std::to_string(count) + items;
    *result = soap_strdup(ctx, report.c_str());
    return SOAP_OK;
}
