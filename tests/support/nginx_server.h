// The system's nginx on loopback, for the tests that need a server speaking
// HTTP/2 (the test server speaks HTTP/1.1 only): it serves a folder over
// HTTPS with a test certificate authority, offers HTTP/2 and HTTP/1.1 (or
// HTTP/1.1 only), and logs each request with the serial number of the
// connection that carried it and its protocol. A test skips when nginx is not
// installed or does not start.
//
//     NginxServer nginx;
//     if (!nginx.running()) GTEST_SKIP() << nginx.failure();
//     nginx.write("launcher-files/game-files/a.dat", "...");
//     Settings settings = nginx.settings();
//     ... nginx.requests() -> {connection, "HTTP/2.0", "/launcher-files/game-files/a.dat"}
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "support/temp_dir.h"

namespace ql::testing {

class NginxServer {
public:
    enum class Protocols { Http2AndHttp1, Http1Only };

    explicit NginxServer(Protocols protocols = Protocols::Http2AndHttp1);
    ~NginxServer();  // stops nginx
    NginxServer(NginxServer const&) = delete;
    NginxServer& operator=(NginxServer const&) = delete;

    bool running() const { return pid_ > 0; }
    std::string const& failure() const { return failure_; }  // why it is not running

    // Writes a file below the served root (readable by nginx's workers).
    void write(std::string_view relative, std::string_view content) const;

    // "https://127.0.0.1:<port>" + `path`.
    std::string url(std::string_view path = {}) const;
    // Settings pointing at `base_path`, trusting the test authority, with the
    // test content key.
    Settings settings(std::string_view base_path = "/launcher-files") const;

    struct Logged {
        long connection;       // nginx's serial number of the connection
        std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
        std::string uri;
        int status;
        uint64_t body_bytes;  // of the answer, as sent
    };
    // The requests answered so far, in the order nginx finished them.
    std::vector<Logged> requests() const;

private:
    TempDir directory_;
    std::filesystem::path ca_file_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string failure_;
};

}  // namespace ql::testing
