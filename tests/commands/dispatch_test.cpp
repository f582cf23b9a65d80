/*
 * Sends commands through the dispatcher and checks the reply and when it comes: refused names and
 * small commands answer before dispatch returns, while a task command answers later from a worker
 * thread. Call turns the reply callback into a future, so a test can either look whether the reply
 * is already there or wait for it with a limit. The task tests use a one-entry table whose handler
 * echoes its arguments; through g_gate a test can hold that handler midway.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "commands/command_table.h"
#include "commands/small_commands.h"
#include "support/test_application.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using ql::testing::TestApplication;

// Written out here instead of taken from the command table, so a name that loses its permission
// fails the test.
constexpr std::string_view kPageCommands[] = {
    "check_for_updates", "download_updates", "cancel_download", "fetch_articles",
    "get_install_dir",   "launch_game",      "repair_check",
};

// The outcome of one dispatched call, however and wherever it replied.
struct Call {
    // Shared with the callback, so a reply that comes after the Call is gone, say after a
    // timed-out wait, still finds a live promise. It must stay declared before outcome, whose
    // initializer uses it.
    std::shared_ptr<std::promise<Result<std::string>>> reply = std::make_shared<std::promise<Result<std::string>>>();
    std::future<Result<std::string>> outcome = reply->get_future();

    // Captures the shared promise and not this, so the Call may be moved or destroyed meanwhile. A
    // promise takes one value: a second reply makes set_value throw.
    CommandReply callback() {
        return [reply = reply](Result<std::string> result) { reply->set_value(std::move(result)); };
    }
    // A wait of zero only polls. Ask before get, which empties the future.
    bool replied() { return outcome.wait_for(0s) == std::future_status::ready; }
    // Moves the result out, so it works once per Call. A command that never replies becomes an
    // error after 30 seconds instead of hanging the test run.
    Result<std::string> get() {
        if (outcome.wait_for(30s) != std::future_status::ready) return error("watchdog: no reply");
        return outcome.get();
    }
};

Result<std::string> call(Application& app, std::string_view command, std::string_view payload) {
    Call c;
    dispatch(app, command, payload, c.callback());
    return c.get();
}

std::string outcome_text(Result<std::string> const& result) {
    return result.ok() ? "ok " + *result : "error " + result.error_text();
}

// The fixture is built anew for each test, so a cancel flag raised in one does not show in the
// next.
class Dispatch : public ::testing::Test {
protected:
    TestApplication app_{"/opt/emberfall", Settings{}};
};

TEST(CommandAllowed, GrantsExactlyThePageCommands) {
    for (auto command : kPageCommands) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(command_allowed(command));
    }
    // Mostly near misses of granted names, so a match that ignored case, spaces or punctuation
    // would show. The last has an explicit length of 14, that is 12 letters, the NUL and the x; a
    // comparison that stopped at the NUL would take it for repair_check.
    std::string_view const refused[] = {
        "greet",
        "",
        "Check_for_updates",
        "CANCEL_DOWNLOAD",
        "check-for-updates",
        "get_install_dir ",
        " launch_game",
        "allow-launch-game",
        "host:window|begin_drag",
        std::string_view("repair_check\0x", 14),
    };
    for (auto command : refused) {
        SCOPED_TRACE(command);
        EXPECT_FALSE(command_allowed(command));
    }
}

TEST(CommandTable, ListsOnlyPermittedNamesOnce) {
    std::set<std::string_view> seen;
    for (auto const& entry : command_table()) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(command_allowed(entry.name));
        EXPECT_TRUE(seen.insert(entry.name).second) << "listed twice";
    }
    EXPECT_TRUE(seen.contains("cancel_download"));
    EXPECT_TRUE(seen.contains("get_install_dir"));
}

TEST_F(Dispatch, RefusesNamesOutsideThePermissionSetBeforeAnythingRuns) {
    for (std::string_view command : {"greet", "Cancel_download", "", "launch-game"}) {
        SCOPED_TRACE(command);
        Call c;
        dispatch(app_, command, "{}", c.callback());
        // Looked at before get, whose wait would hide a late reply.
        ASSERT_TRUE(c.replied()) << "a refusal replies at once";
        EXPECT_EQ(outcome_text(c.get()), "error Command " + std::string(command) + " not allowed by ACL");
    }
    // Cancel_download was among the refused names; had it reached the handler, the flag would be
    // up.
    EXPECT_FALSE(app_.cancel_flag().load());
}

TEST_F(Dispatch, GrantedNameWithoutAHandlerIsNotFound) {
    // launch_game passes the permission check but is absent from this table, so the error comes
    // from the handler look-up.
    CommandEntry const only_cancel[] = {{"cancel_download", AtOnceCommand{&cancel_download}}};
    Call c;
    dispatch_from(only_cancel, app_, "launch_game", "{}", c.callback());
    EXPECT_EQ(outcome_text(c.get()), "error Command launch_game not found");
}

TEST_F(Dispatch, CancelDownloadRaisesTheFlagAndRepliesNullAtOnce) {
    // The payload is not read: even one that is not JSON changes nothing.
    for (std::string_view payload : {"{}", R"({"args":{"x":1}})", "not json"}) {
        SCOPED_TRACE(payload);
        // Lowered for each payload, so the raised flag below is this call's doing and not the
        // previous round's.
        app_.cancel_flag().store(false);
        Call c;
        dispatch(app_, "cancel_download", payload, c.callback());
        ASSERT_TRUE(c.replied()) << "cancel_download replies before dispatch returns";
        EXPECT_EQ(outcome_text(c.get()), "ok null");
        EXPECT_TRUE(app_.cancel_flag().load());
    }
}

TEST(GetInstallDir, RepliesTheDirectoryAsAJsonStringExactlyAsItReads) {
    // A name that is no text: bytes that are no UTF-8 here, an unpaired
    // surrogate in Windows' UTF-16.
#ifdef _WIN32
    std::filesystem::path const not_text[] = {L"/opt/\xD800", L"/opt/\xDC00x"};
#else
    // FF and FE occur nowhere in UTF-8, and C3 opens a two-byte sequence that the text then cuts
    // short.
    std::filesystem::path const not_text[] = {"/opt/\xFF\xFE", "/opt/\xC3"};
#endif
    struct Case {
        std::filesystem::path install_dir;
        std::string expected;
    } const cases[] = {
        {u8"/opt/emberfall", R"(ok "/opt/emberfall")"},
        {u8"/opt/emberfall/", R"(ok "/opt/emberfall/")"},  // no separator added or removed
        {u8"/", R"(ok "/")"},
        {u8"/opt/\"quoted\" \\ and\ttab", R"(ok "/opt/\"quoted\" \\ and\ttab")"},
        {u8"/home/j\u00f6rg/\u706b", "ok \"/home/j\xC3\xB6rg/\xE7\x81\xAB\""},
        {not_text[0], "error Invalid path"},
        {not_text[1], "error Invalid path"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        TestApplication app(c.install_dir, Settings{});
        Call call;
        dispatch(app, "get_install_dir", "{}", call.callback());
        ASSERT_TRUE(call.replied()) << "get_install_dir replies before dispatch returns";
        EXPECT_EQ(outcome_text(call.get()), c.expected);
    }
}

TEST(GetInstallDir, PassesTheResolutionErrorOnUnchanged) {
    TestApplication app("/opt/emberfall", Settings{});
    app.fail_install_dir("Failed to resolve launcher directory: no resource directory");
    EXPECT_EQ(outcome_text(call(app, "get_install_dir", "{}")),
              "error Failed to resolve launcher directory: no resource directory");
}

// A task command standing in for the real ones (which need a file server):
// it waits at a gate the test opens, then reads its "args" and replies them
// written back, and records the thread it ran on.
struct Gate {
    // Both promises take one value, so a gate serves a single task and a single opening.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<std::thread::id> ran_on;
};
// Points at a gate on the running test's stack; null lets the task run straight through. Set it
// before dispatching and clear it only after the reply, since the task reads it on a worker.
Gate* g_gate = nullptr;

// The payload is taken by value, so the coroutine frame owns its text. It is parsed only after the
// gate, which gives the test time to destroy the caller's copy.
asio::awaitable<Result<std::string>> gated_repair_check(Application&, std::string payload_json) {
    if (g_gate) {
        g_gate->ran_on.set_value(std::this_thread::get_id());
        g_gate->opened.wait();
    }
    QL_CO_TRY(auto args, read_page_argument("repair_check", payload_json, "args", records::read_repair_check_args));
    co_return records::write(args);
}

constexpr CommandEntry kGatedTable[] = {{"repair_check", TaskCommand{&gated_repair_check}}};

TEST_F(Dispatch, TaskCommandsReadTheirArgumentsOnAWorkerAfterDispatchReturns) {
    Gate gate;
    g_gate = &gate;
    std::string payload = R"({"args":{"mode":"quick"}})";
    Call c;
    dispatch_from(kGatedTable, app_, "repair_check", payload, c.callback());
    // dispatch has returned while the task waits at the gate; the caller's
    // payload text is gone before the task reads it.
    auto ran_on = gate.ran_on.get_future();
    // The task reports its thread just before it waits at the gate, so from here on it is held and
    // cannot have replied.
    ASSERT_EQ(ran_on.wait_for(30s), std::future_status::ready);
    EXPECT_NE(ran_on.get(), std::this_thread::get_id());
    EXPECT_FALSE(c.replied());
    // A task still looking at the caller's bytes would now find x's and report a missing key, not
    // pass by luck on leftover text.
    payload.assign(payload.size(), 'x');
    payload.shrink_to_fit();
    gate.open.set_value();
    EXPECT_EQ(outcome_text(c.get()), R"(ok {"mode":"quick"})");
    g_gate = nullptr;
}

TEST_F(Dispatch, ArgumentErrorsUseTheFixedTexts) {
    // The key must match exactly, so arg and Args count as missing. A null args is present and
    // fails in its own reader instead, and an extra key beside args is passed over.
    struct Case {
        std::string_view payload;
        std::string expected;
    } const cases[] = {
        {"{}", "error command repair_check missing required key args"},
        {R"({"arg":{"mode":"quick"}})", "error command repair_check missing required key args"},
        {R"({"Args":{"mode":"quick"}})", "error command repair_check missing required key args"},
        // What the page's bridge never sends, the runner refuses itself; the
        // dispatcher reads it as a payload without the key.
        {"[]", "error command repair_check missing required key args"},
        {"not json", "error command repair_check missing required key args"},
        {R"({"args":{}})", "error invalid args `args` for command `repair_check`: missing field `mode`"},
        {R"({"args":null})", "error invalid args `args` for command `repair_check`: " +
                                 records::read_repair_check_args("null").error_text()},
        {R"({"args":{"mode":"quick"},"other":[1,2]})", R"(ok {"mode":"quick"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        Call call;
        dispatch_from(kGatedTable, app_, "repair_check", c.payload, call.callback());
        EXPECT_EQ(outcome_text(call.get()), c.expected);
    }
}

TEST_F(Dispatch, ReadErrorsOfArgumentsCarryNoPosition) {
    Call c;
    // The wrong value stands on the third line of the payload, so a reader's message with a
    // position would have one to show.
    dispatch_from(kGatedTable, app_, "repair_check", "{\"args\":\n\n   {\"mode\":7}}", c.callback());
    auto const result = c.get();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error_text().starts_with("invalid args `args` for command `repair_check`: "));
    EXPECT_EQ(result.error_text().find(" at line "), std::string::npos) << result.error_text();
}

TEST_F(Dispatch, ManyCallsAtOnceEachGetTheirOwnReply) {
    constexpr int kCalls = 64;
    // Sized once and never grown, because the threads hold references into it.
    std::vector<Call> calls(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
            // Each call carries its own number, so a reply delivered to the wrong caller shows up
            // as a different mode.
            std::string const mode = "mode-" + std::to_string(i);
            dispatch_from(kGatedTable, app_, "repair_check", R"({"args":{"mode":")" + mode + R"("}})",
                          calls[i].callback());
            // Calls 0, 8, up to 56 also cancel, which mixes commands that reply at once with the
            // tasks on the workers.
            if (i % 8 == 0) dispatch(app_, "cancel_download", "{}", [](Result<std::string>) {});
        });
    }
    // A cancel does its work before its dispatch returns, so after the joins the flag checked at
    // the end is settled.
    for (auto& caller : callers) caller.join();
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(outcome_text(calls[i].get()), R"(ok {"mode":"mode-)" + std::to_string(i) + R"("})");
    EXPECT_TRUE(app_.cancel_flag().load());
}

}  // namespace
}  // namespace ql
