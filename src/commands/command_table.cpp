#include "commands/command_table.h"

#include "commands/small_commands.h"

namespace ql {
namespace {

// Each task command: read the page arguments, run the command, write its
// result as the reply.

}  // namespace

std::span<CommandEntry const> command_table() {
    static CommandEntry const table[] = {
        {"cancel_download", AtOnceCommand{&cancel_download}},
        {"get_install_dir", AtOnceCommand{&get_install_dir}},
    };
    return table;
}

}  // namespace ql
