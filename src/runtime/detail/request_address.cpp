/*
 * Turns two kinds of text into request addresses: a redirect's Location resolved against the
 * address that sent it, and proxy settings read from environment variables. Both work by narrowing
 * string views over the caller's text or a local string, and copy into owned strings for the
 * result. Resolution splits the base into scheme, authority and path, then picks the reference
 * form by testing the most complete one first. Proxy lookup checks the exclusion list before any
 * proxy variable, then parses the chosen value into host and port. No state is kept between calls.
 */
#include "runtime/detail/request_address.h"

#include <cstdlib>
#include <vector>

namespace ql::detail {
namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The length of the scheme and its colon at the start of `url`; 0 when there is none.
size_t scheme_length(std::string_view url) {
    if (url.empty() || !((lower(url[0]) >= 'a' && lower(url[0]) <= 'z'))) return 0;
    for (size_t i = 1; i < url.size(); ++i) {
        char const c = lower(url[i]);
        if (c == ':') return i + 1;
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // A character such as '/' before any colon ends the search, so "a/b:c" counts as a
        // relative path.
        if (!allowed) return 0;
    }
    return 0;
}

// RFC 3986 section 5.2.4: "." and ".." segments of a path removed.
std::string without_dot_segments(std::string_view path) {
    // A stack of views into `path`: ".." pops the last kept segment, so "/a/b/../c/." keeps "a"
    // and "c" and gives "/a/c/".
    std::vector<std::string_view> kept;
    bool const absolute = path.starts_with('/');
    if (absolute) path.remove_prefix(1);
    bool trailing_slash = false;
    while (true) {
        size_t const slash = path.find('/');
        std::string_view const segment = path.substr(0, slash);
        bool const last = slash == std::string_view::npos;
        if (segment == "..") {
            // A ".." with nothing left to pop is dropped: "/../x" becomes "/x".
            if (!kept.empty()) kept.pop_back();
            trailing_slash = last;
        } else if (segment == ".") {
            trailing_slash = last;
        } else {
            kept.push_back(segment);
            trailing_slash = false;
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    if (trailing_slash && !out.ends_with('/')) out += '/';
    return out;
}

}  // namespace

std::string url_scheme(std::string_view url) {
    size_t const length = scheme_length(url);
    std::string scheme;
    // Stops before the colon; writing the bound as `i + 1` also keeps a length of 0 from wrapping
    // around.
    for (size_t i = 0; i + 1 < length; ++i) scheme += lower(url[i]);
    return scheme;
}

std::string resolve_location(std::string_view base, std::string_view location) {
    location = trimmed(location);
    location = location.substr(0, location.find('#'));
    if (scheme_length(location) > 0) return std::string(location);

    base = base.substr(0, base.find('#'));
    size_t const scheme_end = scheme_length(base);
    std::string_view const scheme = base.substr(0, scheme_end);  // with its colon
    if (location.starts_with("//")) return std::string(scheme) + std::string(location);

    std::string_view rest = base.substr(scheme_end);
    std::string_view authority;
    if (rest.starts_with("//")) {
        // The search starts at 2 to skip the slashes that introduce the authority.
        size_t const end = rest.find_first_of("/?", 2);
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    std::string_view const base_path = rest.substr(0, rest.find('?'));
    std::string const prefix = std::string(scheme) + std::string(authority);

    // An empty reference names the base itself, its query included.
    if (location.empty()) return prefix + std::string(rest);
    if (location.starts_with('?')) return prefix + std::string(base_path) + std::string(location);
    // The query is split off first so that dots and slashes inside it are left alone. Without a
    // '?', the clamp to the size makes it empty.
    std::string_view const query = location.substr(std::min(location.find('?'), location.size()));
    std::string_view const path = location.substr(0, location.size() - query.size());
    if (path.starts_with('/')) return prefix + without_dot_segments(path) + std::string(query);
    // A relative path replaces the last segment of the base's path.
    std::string merged;
    if (!authority.empty() && base_path.empty())
        merged = "/" + std::string(path);
    else
        merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(path);
    return prefix + without_dot_segments(merged) + std::string(query);
}

std::optional<ProxyAddress> environment_proxy(std::string_view scheme, std::string_view host,
                                              EnvironmentReader const& read) {
    auto first_of = [&](std::initializer_list<char const*> names) -> std::optional<std::string> {
        for (char const* name : names)
            if (auto value = read(name); value && !value->empty()) return value;
        return std::nullopt;
    };

    if (auto no_proxy = first_of({"no_proxy", "NO_PROXY"})) {
        std::string_view list = *no_proxy;
        while (true) {
            size_t const comma = list.find(',');
            std::string_view entry = trimmed(list.substr(0, comma));
            if (entry == "*") return std::nullopt;
            // With the leading dot gone, ".example.com" matches "example.com" as well as its
            // subdomains.
            if (entry.starts_with('.')) entry.remove_prefix(1);
            if (!entry.empty()) {
                if (equal_ignoring_case(host, entry)) return std::nullopt;
                // The character before the suffix must be a dot: "example.com" covers
                // "a.example.com" but not "badexample.com". The size test keeps the index from
                // wrapping below zero.
                if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
                    equal_ignoring_case(host.substr(host.size() - entry.size()), entry))
                    return std::nullopt;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }

    std::optional<std::string> proxy;
    if (equal_ignoring_case(scheme, "https"))
        proxy = first_of({"https_proxy", "HTTPS_PROXY"});
    else if (equal_ignoring_case(scheme, "http"))
        proxy = first_of({"http_proxy"});
    // Also reached for schemes other than http and https.
    if (!proxy) proxy = first_of({"all_proxy", "ALL_PROXY"});
    if (!proxy) return std::nullopt;

    std::string_view address = trimmed(*proxy);
    if (size_t const separator = address.find("://"); separator != std::string_view::npos)
        address.remove_prefix(separator + 3);
    // Must follow the removal of "://", whose slashes would otherwise end the address too early.
    address = address.substr(0, address.find('/'));
    // Searching from the right keeps an '@' inside the user information from being taken for the
    // separator.
    if (size_t const at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
    ProxyAddress result{std::string(address), 1080};
    // A bracketed IPv6 address keeps its colons; the port follows the bracket.
    size_t const host_end = address.starts_with('[') ? address.find(']') : 0;
    // In "[::1]:3128" the search starts at the bracket, index 4, and finds the colon at 5; the
    // host keeps its brackets.
    size_t const colon = address.find(':', host_end == std::string_view::npos ? 0 : host_end);
    if (colon != std::string_view::npos) {
        result.host = std::string(address.substr(0, colon));
        unsigned long port = 0;
        std::string_view const digits = address.substr(colon + 1);
        for (char c : digits) {
            // Testing the port before each multiplication bounds it, so a long run of digits
            // cannot overflow.
            if (c < '0' || c > '9' || port > 65535) return std::nullopt;
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        // Rejects "host:" and "host:0" rather than falling back to the default port.
        if (digits.empty() || port == 0 || port > 65535) return std::nullopt;
        result.port = static_cast<uint16_t>(port);
    }
    if (result.host.empty()) return std::nullopt;
    return result;
}

std::optional<std::string> read_environment(char const* name) {
    char const* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    // Copied because later changes to the environment may invalidate the pointer from getenv.
    return std::string(value);
}

}  // namespace ql::detail
