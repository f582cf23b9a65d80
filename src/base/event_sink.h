// Where a long-running operation reports to while it runs: named events with
// a JSON payload, and the flag that asks a download run to stop. Below every
// subsystem, so each takes these as plain inputs and never needs to know who
// hosts it (the window, the headless runner or a test).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace ql {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Sends event `name` with its JSON payload to every listener. Callable
    // from any thread; a failure to deliver is ignored.
    virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// The one piece of shared mutable state: raised by cancel_download, cleared
// by a download run when it starts and read at its cancellation points.
// Sequentially consistent stores and loads, no lock.
using DownloadCancelFlag = std::atomic<bool>;

}  // namespace ql
