/*
 * Runs a private nginx as a child process: the constructor writes certificates, a configuration
 * and an empty web root into a temporary folder, spawns nginx and returns once its port accepts
 * connections. When nginx cannot be spawned or does not come up, the constructor still returns
 * normally, with pid_ at -1 and the reason in failure_. Files added by write are served from www,
 * and requests parses the access log, so its field order has to match the log_format set in the
 * constructor. The destructor ends the child before the folder is removed.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_certificates.h"
#include "support/test_server.h"

// POSIX leaves this declaration to the program; it hands the test's own environment to nginx.
extern char** environ;

namespace ql::testing {
namespace {

// A port nobody listens on now; nginx binds it right after.
uint16_t free_port() {
    // Binding to port 0 lets the kernel pick an unused port, which getsockname then reports. The
    // result is 0 when either call fails.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

bool accepts_connections(uint16_t port) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool const connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return connected;
}

}  // namespace

NginxServer::NginxServer(Protocols protocols) {
    std::filesystem::path const& dir = directory_.path();
    // nginx's workers drop root's rights and must reach the served files.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    // nginx does not create the folder its logs go to, so logs must exist before it starts.
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "logs");
    TestCertificates const certificates = make_test_certificates();
    ca_file_ = directory_.write("test-authority.pem", certificates.authority_pem);
    directory_.write("server.pem", certificates.server_certificate_pem);
    directory_.write("server.key", certificates.server_key_pem);

    port_ = free_port();
    std::string const d = dir.string();
    std::ostringstream conf;
    // "daemon off" keeps the spawned process as the master, so pid_ is the process to signal and
    // to wait for. The temporary paths replace built-in defaults that an ordinary user may be
    // unable to write. The high keepalive_requests keeps nginx from closing a busy connection by
    // count, which would change the connection numbers in the log.
    conf << "worker_processes 1;\n"
         << "daemon off;\n"
         << "master_process on;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/logs/error.log;\n"
         << "events { worker_connections 128; }\n"
         << "http {\n"
         << "  log_format requests '$connection $server_protocol $status $body_bytes_sent $request_uri';\n"
         << "  access_log " << d << "/logs/requests.log requests;\n"
         << "  client_body_temp_path " << d << "/logs/body;\n"
         << "  proxy_temp_path " << d << "/logs/proxy;\n"
         << "  fastcgi_temp_path " << d << "/logs/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/logs/uwsgi;\n"
         << "  scgi_temp_path " << d << "/logs/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl" << (protocols == Protocols::Http2AndHttp1 ? " http2" : "")
         << ";\n"
         << "    ssl_certificate " << d << "/server.pem;\n"
         << "    ssl_certificate_key " << d << "/server.key;\n"
         << "    root " << d << "/www;\n"
         << "  }\n"
         << "}\n";
    directory_.write("nginx.conf", conf.str());

    std::vector<std::string> arguments = {"nginx", "-p", d, "-c", d + "/nginx.conf"};
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must stay alive and unchanged until the
    // spawn; a null pointer ends the list.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
        failure_ = "nginx is not installed";
        return;
    }
    pid_ = pid;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_)) {
        int status = 0;
        // waitpid gives the pid if nginx has already exited, for instance over a bad
        // configuration, and 0 while it still runs.
        if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
            failure_ = "nginx did not start: " + directory_.read("logs/error.log");
            // A 0 here means the deadline passed with nginx alive, so it is killed and reaped. If
            // the call above already reaped it, this one returns -1 and no signal goes to a pid
            // that is no longer ours.
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

NginxServer::~NginxServer() {
    // Without this check kill would get -1, which signals every process the user may signal. The
    // wait below matters too: directory_ is destroyed after this body, when nginx no longer uses
    // it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

void NginxServer::write(std::string_view relative, std::string_view content) const {
    std::filesystem::path const root = directory_.path() / "www";
    std::filesystem::path const file = directory_.write(std::filesystem::path("www") / relative, content);
    // Opens each folder between the file and www, whatever the umask was: for
    // "launcher-files/game-files/a.dat" first game-files, then launcher-files. The second
    // condition ends the walk at the filesystem root if www is never met.
    for (auto folder = file.parent_path(); folder != root && folder.has_relative_path(); folder = folder.parent_path())
        std::filesystem::permissions(folder, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    std::filesystem::permissions(file, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
}

std::string NginxServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

Settings NginxServer::settings(std::string_view base_path) const {
    Settings settings;
    settings.file_server_base_url = url(base_path);
    settings.content_key = kTestContentKey;
    settings.ca_file = ca_file_.string();
    return settings;
}

std::vector<NginxServer::Logged> NginxServer::requests() const {
    std::vector<Logged> logged;
    std::ifstream log(directory_.path() / "logs" / "requests.log");
    Logged entry;
    // Reads five fields separated by blanks, as in "3 HTTP/2.0 200 512 /a.dat", and stops at the
    // first line that does not fit. A log that cannot be opened gives an empty list.
    while (log >> entry.connection >> entry.protocol >> entry.status >> entry.body_bytes >> entry.uri)
        logged.push_back(entry);
    return logged;
}

}  // namespace ql::testing
