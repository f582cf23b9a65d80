#include "commands/command_table.h"

#include "commands/small_commands.h"
#include "commands/task_commands.h"

namespace ql {
namespace {

// Each task command reads its page arguments, runs, and writes its result as
// the reply. Keys a command does not take are ignored.

asio::awaitable<Result<std::string>> run_check_for_updates(Application& app, std::string) {
    QL_CO_TRY(auto result, co_await check_for_updates(app));
    co_return records::write(result);
}

asio::awaitable<Result<std::string>> run_repair_check(Application& app, std::string payload_json) {
    QL_CO_TRY(auto args, read_page_argument("repair_check", payload_json, "args", records::read_repair_check_args));
    QL_CO_TRY(auto result, co_await repair_check(app, std::move(args)));
    co_return records::write(result);
}

asio::awaitable<Result<std::string>> run_download_updates(Application& app, std::string payload_json) {
    QL_CO_TRY(auto args,
              read_page_argument("download_updates", payload_json, "args", records::read_download_updates_args));
    // The list can hold thousands of entries: the payload text is not needed
    // any more while the run goes on.
    std::string().swap(payload_json);
    QL_CO_CHECK(co_await download_updates(app, std::move(args)));
    co_return std::string("null");
}

asio::awaitable<Result<std::string>> run_fetch_articles(Application& app, std::string) {
    QL_CO_TRY(auto articles, co_await fetch_articles(app));
    co_return records::write(articles);
}

asio::awaitable<Result<std::string>> run_launch_game(Application& app, std::string) {
    QL_CO_CHECK(co_await launch_game(app));
    co_return std::string("null");
}

}  // namespace

std::span<CommandEntry const> command_table() {
    static CommandEntry const table[] = {
        {"check_for_updates", TaskCommand{&run_check_for_updates}},
        {"repair_check", TaskCommand{&run_repair_check}},
        {"download_updates", TaskCommand{&run_download_updates}},
        {"cancel_download", AtOnceCommand{&cancel_download}},
        {"fetch_articles", TaskCommand{&run_fetch_articles}},
        {"get_install_dir", AtOnceCommand{&get_install_dir}},
        {"launch_game", TaskCommand{&run_launch_game}},
    };
    return table;
}

}  // namespace ql
