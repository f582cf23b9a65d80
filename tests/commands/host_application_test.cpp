/*
 * Builds HostApplication objects from different options and a sink callback, then checks which
 * folder, which settings and which events come out. A named installation folder or settings file
 * takes precedence over the default place. Settings are looked up again on each call, so one
 * object can give different answers as files appear. Events pass through emit to the sink in call
 * order.
 */
#include "commands/host_application.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

using ql::testing::TempDir;

TEST(HostApplication, InstallDirIsTheExecutablesFolderUnlessNamed) {
    HostApplication from_executable({}, nullptr);
    auto dir = from_executable.resolve_install_dir();
    ASSERT_TRUE(dir.ok()) << dir.error_text();
    EXPECT_EQ(*dir, platform::executable_path()->parent_path());

    HostApplication named({.install_dir = "/srv/emberfall"}, nullptr);
    EXPECT_EQ(named.resolve_install_dir()->generic_string(), "/srv/emberfall");
}

TEST(HostApplication, SettingsAreReadAfreshFromTheChosenFile) {
    TempDir dir;
    Settings const defaults = default_settings();
    HostApplication app({.install_dir = dir.path()}, nullptr);

    // No settings file exists in the folder yet. That is not an error here: the defaults come
    // back.
    auto settings = app.settings();
    ASSERT_TRUE(settings.ok()) << settings.error_text();
    EXPECT_EQ(settings->file_server_base_url, defaults.file_server_base_url);

    // launcher-settings.json in the installation directory, picked up by the next call.
    dir.write(kSettingsFileName, R"({"fileServerBaseUrl":"https://beside.example"})");
    // The same object is asked again, so a result kept from the first call would fail here.
    EXPECT_EQ(app.settings()->file_server_base_url, "https://beside.example");

    // A named file wins over the one in the installation directory.
    auto const named_file = dir.write("elsewhere/settings.json", R"({"fileServerBaseUrl":"https://named.example"})");
    HostApplication named({.install_dir = dir.path(), .settings_file = named_file}, nullptr);
    EXPECT_EQ(named.settings()->file_server_base_url, "https://named.example");

    // A settings file that was named must exist; there is no fallback to the folder or the
    // defaults.
    HostApplication missing({.install_dir = dir.path(), .settings_file = dir.path() / "missing.json"}, nullptr);
    auto failed = missing.settings();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error_text().starts_with("Invalid settings file: ")) << failed.error_text();
}

TEST(HostApplication, EventsGoToTheSinkAndItsFailuresStayThere) {
    std::vector<std::pair<std::string, std::string>> received;
    HostApplication app({}, [&](std::string_view name, std::string payload) {
        // Thrown before anything is recorded. If emit let it out, the test would end before the
        // third event.
        if (name == "throws") throw std::runtime_error("the window is gone");
        received.emplace_back(name, std::move(payload));
    });
    app.emit("download-progress", R"({"currentFileIndex":1})");
    app.emit("throws", "null");
    app.emit("download-complete", R"({"success":true})");
    // Three events were sent, and the one that threw left no entry.
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0], std::make_pair(std::string("download-progress"), std::string(R"({"currentFileIndex":1})")));
    EXPECT_EQ(received[1].first, "download-complete");
    EXPECT_FALSE(app.cancel_flag().load());
}

}  // namespace
}  // namespace ql
