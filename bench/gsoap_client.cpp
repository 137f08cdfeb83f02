// gsoap_client.cpp - the gSOAP peer: one soap context per client object, every call on a new
// connection (keep-alive off), the call's data freed after it.
#include "clients.hpp"

#include "soapH.h"
#include "KorvaneBench.nsmap"

namespace korvane::bench {

GsoapClient::GsoapClient(bool buffered)
    : soap_(soap_new1((buffered ? SOAP_IO_BUFFER : SOAP_IO_DEFAULT) | SOAP_C_UTFSTRING)) {
    // The limits the agent's QueryLimitSpeed has: five seconds.
    soap_->connect_timeout = 5;
    soap_->send_timeout = 5;
    soap_->recv_timeout = 5;
}

GsoapClient::~GsoapClient() {
    soap_destroy(soap_);
    soap_end(soap_);
    soap_free(soap_);
}

std::string GsoapClient::query_limit_speed(const std::string &endpoint, const char *sid,
                                           const char *device, const char *direction,
                                           const char *car_type, bool &ok) {
    char *result = nullptr;
    const int rc = soap_call_ns__queryLimitSpeed(
        soap_, endpoint.c_str(), "uri:queryLimitSpeed", const_cast<char *>(sid),
        const_cast<char *>(device), const_cast<char *>(direction), const_cast<char *>(car_type),
        &result);
    ok = rc == SOAP_OK && result != nullptr;
    std::string text = ok ? std::string(result) : std::string();
    soap_destroy(soap_);
    soap_end(soap_);
    return text;
}

}  // namespace korvane::bench
