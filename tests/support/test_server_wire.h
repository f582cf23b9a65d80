// The control messages between a Windows test and the test server host (a
// native Linux process, test_server_host_main.cpp): one JSON object per
// line, each request answered by one line. A Windows test cannot run the TLS
// server itself (no OpenSSL for Windows here), so its TestServer asks the
// host to run a real one on loopback and to report what it saw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/test_server.h"

namespace ql::testing::wire {

// The environment variable naming the host's control address ("127.0.0.1:PORT").
inline constexpr char kHostVariable[] = "QL_TEST_SERVER_HOST";

std::string write_reply(Reply const& reply);
std::optional<Reply> read_reply(std::string_view json);

// Bytes as hexadecimal digits and back, so that any body survives the text line.
std::string hex(std::string_view bytes);
std::string unhex(std::string_view digits);

}  // namespace ql::testing::wire
