#include "commands/small_commands.h"

#include "base/utf8.h"
#include "commands/application.h"
#include "records/records.h"

namespace ql {

Result<std::string> cancel_download(Application& app) {
    app.cancel_flag().store(true, std::memory_order_seq_cst);
    return std::string("null");
}

Result<std::string> get_install_dir(Application& app) {
    QL_TRY(auto install_dir, app.resolve_install_dir());
    // A native path is a byte string here; the page only takes Unicode text.
    std::string const& text = install_dir.native();
    if (!is_valid_utf8(text))
        return error("Invalid path");
    return records::write_string(text);
}

}  // namespace ql
