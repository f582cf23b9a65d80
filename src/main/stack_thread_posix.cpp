/*
 * Runs the work on a POSIX thread and joins it; pthread calls return their error code instead of
 * setting errno, so that code becomes the error text.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "main/stack_thread.h"

namespace ql {

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    pthread_attr_t attributes;
    if (int const failure = pthread_attr_init(&attributes); failure != 0) return error(std::strerror(failure));
    int failure = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    // A refused stack size skips creation and falls through to the shared cleanup.
    if (failure == 0) {
        failure = pthread_create(
            &thread, &attributes,
            [](void* data) noexcept -> void* {
                try {
                    (*static_cast<std::function<void()>*>(data))();
                } catch (...) {
                    // `work` reports its own failures; nothing may unwind out of a thread.
                }
                return nullptr;
            },
            &work);
    }
    pthread_attr_destroy(&attributes);
    if (failure != 0) return error(std::strerror(failure));
    // The thread holds only the address of `work`, a parameter of this call, so returning before
    // it ends would leave that pointer dangling.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace ql
