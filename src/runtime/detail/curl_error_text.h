// Turns libcurl's outcome of a transfer into the client's error text: the
// detailed message from the transfer's error buffer when libcurl wrote one,
// else libcurl's text for the code. Used by the HTTP client only.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ql::detail {

std::string curl_error_text(CURLcode code, char const* error_buffer);
std::string curl_error_text(CURLMcode code);

}  // namespace ql::detail
