// The socket and timer glue of the libcurl transfer loop: libcurl's requests
// to watch a socket or to be woken become waits on the strand, and each
// readiness or expiry is handed back to curl_multi_socket_action.
#include <unistd.h>

#include "runtime/detail/curl_transfer_loop.h"

namespace ql::detail {

int CurlTransferLoop::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) noexcept {
    auto* loop = static_cast<CurlTransferLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
        loop->forget_socket(socket);
        return 0;
    }
    try {
        loop->watch_socket(socket, what);
    } catch (...) {
        return -1;
    }
    return 0;
}

int CurlTransferLoop::on_close_socket(void* user, curl_socket_t socket) noexcept {
    // libcurl announces a close with CURL_POLL_REMOVE first; forgetting here
    // as well makes sure no watch outlives its socket.
    if (user) static_cast<CurlTransferLoop*>(user)->forget_socket(socket);
    return ::close(socket);
}

int CurlTransferLoop::on_timer(CURLM*, long timeout_ms, void* user) noexcept {
    try {
        static_cast<CurlTransferLoop*>(user)->set_timer(timeout_ms);
    } catch (...) {
        return -1;
    }
    return 0;
}

void CurlTransferLoop::watch_socket(curl_socket_t socket, int what) {
    auto& slot = watches_[socket];
    if (!slot) {
        slot = std::make_unique<SocketWatch>(strand(), next_watch_id_++);
        asio::error_code failure;
        slot->descriptor.assign(socket, failure);
        if (failure) {
            watches_.erase(socket);
            throw asio::system_error(failure);
        }
    }
    slot->wanted = what;
    if ((what & CURL_POLL_IN) && !slot->reading) arm(*slot, socket, Direction::Read);
    if ((what & CURL_POLL_OUT) && !slot->writing) arm(*slot, socket, Direction::Write);
}

void CurlTransferLoop::forget_socket(curl_socket_t socket) noexcept {
    // Releasing (not closing) cancels the waits; their handlers then find
    // the watch gone and do nothing.
    watches_.erase(socket);
}

void CurlTransferLoop::arm(SocketWatch& watch, curl_socket_t socket, Direction direction) {
    bool reading = direction == Direction::Read;
    (reading ? watch.reading : watch.writing) = true;
    watch.descriptor.async_wait(
        reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [weak = weak_from_this(), socket, id = watch.id, direction](asio::error_code const& failure) {
            if (auto loop = weak.lock()) loop->on_ready(socket, id, direction, failure);
        });
}

void CurlTransferLoop::on_ready(curl_socket_t socket, uint64_t id, Direction direction,
                                asio::error_code const& failure) {
    auto current = [&]() -> SocketWatch* {
        auto found = watches_.find(socket);
        return found != watches_.end() && found->second->id == id ? found->second.get() : nullptr;
    };
    SocketWatch* watch = current();
    if (!watch) return;
    bool reading = direction == Direction::Read;
    (reading ? watch->reading : watch->writing) = false;
    if (failure == asio::error::operation_aborted) return;
    int mask = reading ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(watch->wanted & mask)) return;
    int event = failure ? CURL_CSELECT_ERR : (reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    int running = 0;
    curl_multi_socket_action(multi_, socket, event, &running);
    collect_finished();
    // libcurl may have dropped or changed the watch meanwhile.
    watch = current();
    if (watch && (watch->wanted & mask) && !(reading ? watch->reading : watch->writing)) arm(*watch, socket, direction);
}

void CurlTransferLoop::set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([weak = weak_from_this()](asio::error_code const& failure) {
        if (failure) return;
        if (auto loop = weak.lock()) loop->on_timeout();
    });
}

void CurlTransferLoop::on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_finished();
}

}  // namespace ql::detail
