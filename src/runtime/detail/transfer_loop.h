// The seam between the HTTP client and the HTTP stack under it: a loop on the
// client's strand that carries transfers and reports to each what arrives.
// The client (http_client.cpp) opens one; one implementation per stack,
// chosen by CMake (curl_transfer_loop.cpp: libcurl's multi interface on Asio).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "runtime/detail/transfer.h"

namespace ql::detail {

// Every call is made on `strand()`. A loop may carry several transfers at
// once; each reports its head, body and end to its `Transfer` as they arrive,
// and the stack's waits hold no thread. The loop is shared by the client and
// its responses; its asynchronous handlers hold only weak references, and
// whoever lets go last tears the stack down.
class TransferLoop {
public:
    explicit TransferLoop(Strand strand) : strand_(std::move(strand)) {}
    virtual ~TransferLoop() = default;

    Strand const& strand() const { return strand_; }

    // Sends a GET for `transfer.options()`: HTTP/1.1 (or HTTP/2 when the
    // loop's sharing allows it and the server agrees), `Accept: */*`, redirects
    // followed (at most 10, http and https only; from an https address only to
    // https), no content coding decoded and an unrequested transfer coding
    // refused, proxies from the environment, TLS 1.2 or later verified against
    // the loop's CA bundle.
    // Fails with the stack's text when the request cannot be started.
    virtual Result<void> start(Transfer& transfer) = 0;
    // Lets a transfer that paused on a full buffer go on; may hand over the
    // held-back bytes at once.
    virtual void resume(Transfer& transfer) noexcept = 0;
    // Aborts the transfer if it still runs (its connection is not reused) and
    // frees what the stack holds for it. Called before the transfer goes, and
    // earlier when the transfer gives up on its own (a stall, a cancel); a
    // second call does nothing.
    virtual void discard(Transfer& transfer) noexcept = 0;

private:
    Strand strand_;
};

// How the transfers of one loop may share connections. The defaults suit one
// transfer at a time: HTTP/1.1, the stack's own connection cache.
struct ConnectionSharing {
    // HTTP/2 offered over TLS: transfers in flight together share one
    // connection when the server accepts it.
    bool allow_http2 = false;
    // Connections to one server at once (0: the stack's own limit); transfers
    // beyond it wait for one to come free.
    long max_connections_per_server = 0;
};

// A loop whose transfers trust only the PEM bundle `ca_file`. Fails with the
// stack's text.
Result<std::shared_ptr<TransferLoop>> open_transfer_loop(Strand strand, std::string ca_file,
                                                         ConnectionSharing sharing = {});

}  // namespace ql::detail
