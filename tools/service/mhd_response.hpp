// mhd_response.hpp - an HttpResponse of the engine queued on a libmicrohttpd connection.
#pragma once

#include "http_engine.hpp"

#include <microhttpd.h>

namespace korvane::service {

// Queues the response (a body, or a file streamed from its descriptor) with its Content-Type,
// "Connection: close" and its extra headers. A response to drop, or one that cannot be made,
// gives MHD_NO: libmicrohttpd then closes the connection.
MHD_Result queue_response(MHD_Connection *connection, const HttpResponse &reply);

}  // namespace korvane::service
