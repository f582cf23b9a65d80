// Where a request goes, for an HTTP stack that leaves these to its caller:
// the address a redirect names, read against the address that named it, and
// the proxy the environment gives for an address, by the rules libcurl
// follows. Pure text work, so it is built and tested on every system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ql::detail {

// The absolute address `location` (a Location header) names when read
// against `base`: a full address as it is, a scheme-relative, absolute-path,
// query or relative-path reference resolved as RFC 3986 says. The fragment
// is dropped; it is never sent.
std::string resolve_location(std::string_view base, std::string_view location);

// The scheme of `url` in lower case ("https"); empty when it has none.
std::string url_scheme(std::string_view url);

struct ProxyAddress {
    std::string host;
    uint16_t port = 0;
};

// Reads one environment variable; nothing when it is unset or empty.
using EnvironmentReader = std::function<std::optional<std::string>(char const* name)>;

// The proxy for a request to `host` over `scheme` ("http" or "https"):
// https_proxy or HTTPS_PROXY for https, http_proxy (lower case only) for
// http, then all_proxy or ALL_PROXY; nothing when no_proxy or NO_PROXY names
// the host (a comma-separated list of names, each matching itself and its
// subdomains; "*" matches every host). A proxy without a port is on 1080.
std::optional<ProxyAddress> environment_proxy(std::string_view scheme, std::string_view host,
                                              EnvironmentReader const& read);

// The process environment, as `environment_proxy` reads it.
std::optional<std::string> read_environment(char const* name);

}  // namespace ql::detail
