#include "runtime/detail/connection_reuse.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <string_view>

namespace ql::detail {

bool connection_has_unrequested_input(CURL* easy) noexcept {
    // Bytes of a TLS record that libcurl read only in part stay in the TLS
    // layer, where the socket no longer shows them.
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
        SSL* session = static_cast<SSL*>(tls->internals);
        // HTTP/2 frames name their stream: bytes waiting on a shared
        // connection belong to the other requests on it, and none can be
        // taken for the answer to this one.
        unsigned char const* protocol = nullptr;
        unsigned int protocol_length = 0;
        SSL_get0_alpn_selected(session, &protocol, &protocol_length);
        if (std::string_view(reinterpret_cast<char const*>(protocol), protocol_length) == "h2") return false;
        if (SSL_pending(session) > 0) return true;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return false;
    pollfd watch{};
    watch.fd = socket;
    watch.events = POLLIN;
    return ::poll(&watch, 1, 0) > 0;
}

}  // namespace ql::detail
