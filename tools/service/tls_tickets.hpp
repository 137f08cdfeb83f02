// tls_tickets.hpp - TLS session tickets for the service's https.
//
// A device calls the service once per record, each call on a connection of its own. Without
// tickets every one of those connections is a full handshake: the certificate sent and checked,
// a signature made. With them a device's next connection resumes its session (TLS 1.3: a
// pre-shared key with a fresh key exchange, so forward secrecy is kept), which costs both ends
// a fraction of that. The key lives as long as the engine, in memory only; it is made when the
// engine starts and wiped when it stops, so tickets never outlive the process that issued them.
#pragma once

#include <gnutls/gnutls.h>

struct MHD_Connection;

namespace korvane::service {

class TicketKey {
public:
    TicketKey();  // throws std::runtime_error when GnuTLS cannot make a key
    ~TicketKey();
    TicketKey(const TicketKey &) = delete;
    TicketKey &operator=(const TicketKey &) = delete;

    // Lets the TLS session of a connection libmicrohttpd has just accepted issue tickets under
    // this key and take them back. Called before the handshake begins; false when the connection
    // has no TLS session or GnuTLS refuses (the connection then makes full handshakes).
    bool enable(MHD_Connection *connection) const noexcept;

private:
    gnutls_datum_t key_{};
};

}  // namespace korvane::service
