/*
 * Decides in two steps: authorize maps a request's name to the kind of work it may start, and
 * check_url_scope then judges the address once an OpenUrl request's payload has been read. Both
 * only read the permission set and report a refusal as an error.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace ql::shell {

namespace {

constexpr std::array<std::pair<std::string_view, WindowOperation>, 4> window_operation_names{{
    {"window.center", WindowOperation::Center},
    {"window.show", WindowOperation::Show},
    {"window.minimize", WindowOperation::Minimize},
    {"window.close", WindowOperation::Close},
}};

constexpr std::string_view open_url_name = "opener.open_url";
constexpr std::string_view show_in_folder_name = "opener.show_in_folder";

Error not_allowed(std::string_view name) {
    return error("Command " + std::string(name) + " not allowed by ACL");
}

// The scheme of an absolute URL, lower-cased, or empty when `url` has none.
std::string scheme_of(std::string_view url) {
    auto const colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(url.substr(0, colon));
    auto const valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                       std::ranges::all_of(
                           scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
    if (!valid) return {};
    // Granted schemes are compared as they stand, so they must be listed in lower case.
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

}  // namespace

Result<GrantedRequest> authorize(PagePermissions const& permissions, std::string_view name) {
    for (auto const& [operation_name, operation] : window_operation_names) {
        if (name != operation_name) continue;
        // A known window name is settled here, granted or not, so command_allowed is never asked
        // about it.
        if (std::ranges::find(permissions.window_operations, operation) == permissions.window_operations.end())
            return not_allowed(name);
        return GrantedRequest{operation};
    }
    if (name == open_url_name) {
        // Only the name is judged here; the address still has to pass check_url_scope.
        if (permissions.url_schemes.empty()) return not_allowed(name);
        return GrantedRequest{OpenUrl{}};
    }
    if (name == show_in_folder_name) {
        if (permissions.url_schemes.empty()) return not_allowed(name);
        return GrantedRequest{ShowInFolder{}};
    }
    // Other shell requests ("window.start_dragging", "window.maximize", ...)
    // are never granted; they fall through here as names no command has.
    if (!permissions.command_allowed || !permissions.command_allowed(name)) return not_allowed(name);
    // Reached only when command_allowed is set and accepts the name; an unset one refuses every
    // back-end command.
    return GrantedRequest{BackEndCommand{}};
}

Result<void> check_url_scope(PagePermissions const& permissions, std::string_view url) {
    auto const scheme = scheme_of(url);
    // The empty test stands apart so that an empty entry in url_schemes cannot admit an address
    // without a scheme.
    if (scheme.empty() || std::ranges::find(permissions.url_schemes, scheme) == permissions.url_schemes.end())
        return error("Not allowed to open URL " + std::string(url));
    return {};
}

}  // namespace ql::shell
