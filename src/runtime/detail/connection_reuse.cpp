#include "runtime/detail/connection_reuse.h"

#include <openssl/ssl.h>
#include <poll.h>

namespace ql::detail {

bool connection_has_unrequested_input(CURL* easy) noexcept {
    // Bytes of a TLS record that libcurl read only in part stay in the TLS
    // layer, where the socket no longer shows them.
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals && SSL_pending(static_cast<SSL*>(tls->internals)) > 0)
        return true;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return false;
    pollfd watch{};
    watch.fd = socket;
    watch.events = POLLIN;
    return ::poll(&watch, 1, 0) > 0;
}

}  // namespace ql::detail
