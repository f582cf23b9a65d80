// The transfer loop on libcurl's multi interface, driven by Asio: libcurl
// says which sockets to watch and when to wake it, and the strand does the
// watching, so a transfer in flight holds no thread. Opened by the HTTP
// client through open_transfer_loop (transfer_loop.h).
#pragma once

#include <curl/curl.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/detail/transfer_loop.h"

namespace ql::detail {

class CurlTransferLoop final : public TransferLoop, public std::enable_shared_from_this<CurlTransferLoop> {
public:
    CurlTransferLoop(Strand strand, std::string ca_file, ConnectionSharing sharing);
    ~CurlTransferLoop() override;

    Result<void> open();

    Result<void> start(Transfer& transfer) override;
    void resume(Transfer& transfer) noexcept override;
    void discard(Transfer& transfer) noexcept override;

private:
    // What libcurl's callbacks of one easy handle work on.
    struct Request;

    enum class Direction { Read, Write };

    // A socket libcurl asked us to watch. The descriptor does not own the
    // socket: libcurl opens and closes it, and tells us before it closes.
    struct SocketWatch {
        SocketWatch(Strand const& strand, uint64_t id) : descriptor(strand), id(id) {}
        ~SocketWatch() {
            if (descriptor.is_open()) descriptor.release();
        }
        asio::posix::stream_descriptor descriptor;
        uint64_t id;  // tells a new watch of a reused socket number from an old one
        int wanted = 0;
        bool reading = false;
        bool writing = false;
    };

    // libcurl's callbacks; each only records what happened and wakes the
    // transfer's waiter.
    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socket_data) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* loop) noexcept;
    static int on_close_socket(void* loop, curl_socket_t socket) noexcept;
    static int on_request(void* request, char* remote_ip, char* local_ip, int remote_port, int local_port) noexcept;
    static size_t on_header(char* data, size_t size, size_t count, void* request) noexcept;
    static size_t on_body(char* data, size_t size, size_t count, void* request) noexcept;

    void configure(Request& request);
    void collect_finished() noexcept;
    bool start_over(Request& request) noexcept;

    void watch_socket(curl_socket_t socket, int what);
    void forget_socket(curl_socket_t socket) noexcept;
    void arm(SocketWatch& watch, curl_socket_t socket, Direction direction);
    void on_ready(curl_socket_t socket, uint64_t id, Direction direction, asio::error_code const& error);
    void set_timer(long timeout_ms);
    void on_timeout();

    std::string ca_file_;
    ConnectionSharing sharing_;
    CURLM* multi_ = nullptr;
    curl_slist* request_headers_ = nullptr;
    asio::steady_timer timer_;
    std::map<curl_socket_t, std::unique_ptr<SocketWatch>> watches_;
    uint64_t next_watch_id_ = 1;
    // One per transfer started and not yet discarded.
    std::map<Transfer const*, std::unique_ptr<Request>> requests_;
};

}  // namespace ql::detail
