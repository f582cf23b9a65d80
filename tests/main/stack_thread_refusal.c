/* Preloaded (LD_PRELOAD) into the launcher under test: creating a thread with an
 * 8 MiB stack fails as it does when the system has no memory left for it. Threads
 * of any other stack size start as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

typedef int (*create_function)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, pthread_attr_t const* attributes, void* (*start)(void*), void* argument) {
    size_t stack_size = 0;
    if (attributes && pthread_attr_getstacksize(attributes, &stack_size) == 0 && stack_size == 8u << 20) return EAGAIN;
    /* dlsym hands back an object pointer; copying its bytes is the portable way to a function pointer. */
    void* const symbol = dlsym(RTLD_NEXT, "pthread_create");
    create_function create;
    memcpy(&create, &symbol, sizeof create);
    return create(thread, attributes, start, argument);
}
