// tls_tickets.cpp - one session-ticket key per https engine.
#include "tls_tickets.hpp"

#include <microhttpd.h>

#include <stdexcept>

namespace korvane::service {

TicketKey::TicketKey() {
    if (gnutls_session_ticket_key_generate(&key_) != GNUTLS_E_SUCCESS)
        throw std::runtime_error("no TLS session-ticket key could be made");
}

TicketKey::~TicketKey() {
    gnutls_memset(key_.data, 0, key_.size);
    gnutls_free(key_.data);
}

bool TicketKey::enable(MHD_Connection *connection) const noexcept {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session) return false;
    // GnuTLS keeps its own copy of the key (and derives the keys it rotates from it).
    return gnutls_session_ticket_enable_server(static_cast<gnutls_session_t>(info->tls_session), &key_) ==
           GNUTLS_E_SUCCESS;
}

}  // namespace korvane::service
