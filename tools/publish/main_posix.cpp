/*
 * Passes on argv without its first entry, or nothing when argc is 0.
 */
#include "tools/publish/main.h"

int main(int argc, char** argv) {
    return ql::publish::run_publisher(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
