// Runs one function on a new thread with a stack of a given size and waits
// for it: start-up builds the application context this way. Called by main.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace ql {

// Fails only when the thread cannot be created (the system's text).
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace ql
