/*
 * Answers both commands directly from the host's state, returning JSON text as the reply.
 */
#include "commands/small_commands.h"

#include "commands/application.h"
#include "platform/platform.h"
#include "records/records.h"

namespace ql {

Result<std::string> cancel_download(Application& app) {
    app.cancel_flag().store(true, std::memory_order_seq_cst);
    return std::string("null");
}

Result<std::string> get_install_dir(Application& app) {
    QL_TRY(auto install_dir, app.resolve_install_dir());
    // The page only takes Unicode text.
    std::optional<std::string> text = platform::path_text(install_dir);
    // A path without a text form becomes an error here, so the JSON writer receives only converted
    // text.
    if (!text) return error("Invalid path");
    return records::write_string(*text);
}

}  // namespace ql
