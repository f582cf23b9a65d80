/* Preloaded (LD_PRELOAD) into the launcher under test and so into every process it
 * starts: the web engine's page process exits at once, as it does when the engine is
 * installed incompletely or for another system. Every other process runs as usual. */
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void refuse_to_be_the_web_process(void) {
    char path[4096];
    ssize_t const length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return;
    path[length] = '\0';
    char const* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (strcmp(name, "WebKitWebProcess") == 0) _exit(1);
}
