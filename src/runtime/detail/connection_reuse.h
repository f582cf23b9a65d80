// Whether a kept-alive connection may carry the next request. An idle HTTP/1.1
// connection has nothing to say until it is asked: bytes already waiting on it
// were sent without a request (a body longer than its declared length, a stray
// response), and read as the next answer they would stand in for the file or
// document asked for. The HTTP client (http_client.cpp) asks this from
// libcurl's pre-request callback and sends the request on a fresh connection
// instead.
#pragma once

#include <curl/curl.h>

namespace ql::detail {

// True when the connection `easy` is about to send its request on has input
// waiting: decrypted bytes held in the TLS layer, or anything readable (data,
// a close) on the socket. Never for an HTTP/2 connection, whose waiting bytes
// are other streams' frames. Call only from libcurl's callbacks of `easy`.
bool connection_has_unrequested_input(CURL* easy) noexcept;

}  // namespace ql::detail
