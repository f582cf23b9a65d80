// The transfer loop on WinHTTP in asynchronous mode. WinHTTP calls back on
// its own threads; the callback only posts what happened onto the loop's
// strand, where every transfer is touched. Redirects, proxies from the
// environment and trust in a PEM bundle are done here, as WinHTTP does them
// otherwise than the client promises. Opened by the HTTP client through
// open_transfer_loop (transfer_loop.h). Windows only.
#pragma once

// Asio's headers first: they need winsock2.h ahead of windows.h.
// clang-format off
#include "runtime/detail/transfer_loop.h"
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "runtime/detail/winhttp_certificate_trust.h"
#include "runtime/detail/winhttp_error_text.h"

namespace ql::detail {

class WinHttpTransferLoop final : public TransferLoop, public std::enable_shared_from_this<WinHttpTransferLoop> {
public:
    WinHttpTransferLoop(Strand strand, ConnectionSharing sharing);
    ~WinHttpTransferLoop() override;

    // Opens the direct session; an empty `ca_file` trusts the system's store.
    Result<void> open(std::string const& ca_file);

    Result<void> start(Transfer& transfer) override;
    void resume(Transfer& transfer) noexcept override;
    void discard(Transfer& transfer) noexcept override;

    // The session handle, closed when the last of the loop and its request
    // handles lets go of it.
    struct Session;
    // One request handle (one step of a redirect chain) and what its
    // callbacks need; freed once WinHTTP says the handle is closing and the
    // strand has let go of it.
    struct Step;
    // What a callback reports, carried to the strand.
    struct Event {
        DWORD status = 0;
        DWORD value = 0;  // a byte count, or the secure failure flags
        DWORD error = 0;  // of a request error
        // Set when the server certificate of the handle's connection was
        // refused: the request fails with it, whatever the status.
        std::string certificate_problem;
    };

private:
    struct Request;
    // The requests of one server (scheme, host and port) that hold a
    // connection, and those waiting for one in the order they were started.
    struct Server {
        long busy = 0;
        std::deque<Transfer const*> waiting;
    };

    static void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                   DWORD length) noexcept;

    // The session for requests through `proxy` ("host:port"; empty: none).
    Result<std::shared_ptr<Session>> session_for(std::wstring const& proxy);
    // Opens the request handle for `request.url`, or queues the request
    // when its server has no connection to spare.
    Result<void> open_step(Request& request);
    // Closes the open step, or takes the request out of its server's queue.
    void close_step(Request& request) noexcept;
    // A connection of `server` has come free: the next queued request may go.
    void give_back(std::string const& server) noexcept;
    // Starts the queued requests of `server` that fit under the cap.
    void start_waiting(std::string const& server) noexcept;
    static void release(Step* step) noexcept;
    void on_event(Transfer const* key, uint64_t step_id, Event const& event) noexcept;
    void on_head(Request& request);
    void ask_for_data(Request& request) noexcept;
    // Hands `request.held` to the transfer; false when the transfer went no further.
    bool deliver_held(Request& request) noexcept;
    void end_body(Request& request) noexcept;
    void fail(Request& request, std::string text) noexcept;
    void fail_with_code(Request& request, DWORD code) noexcept;
    void on_deadline(Transfer const* key, uint64_t serial) noexcept;

    ConnectionSharing sharing_;
    // One per proxy in use, "" for none; each keeps its connections alive.
    std::map<std::wstring, std::shared_ptr<Session>> sessions_;
    std::shared_ptr<CertificateTrust const> trust_;  // of the CA bundle; none: the system's store
    uint64_t next_id_ = 1;
    // One per transfer started and not yet discarded.
    std::map<Transfer const*, std::unique_ptr<Request>> requests_;
    // Kept only while the cap applies: some systems ignore WinHTTP's own
    // limit per server, so the loop holds back what would exceed it.
    std::map<std::string, Server> servers_;
};

}  // namespace ql::detail
