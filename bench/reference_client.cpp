// The peer the download bench measures the launcher against: the launcher's
// own transfer pattern with nothing around it. One connection for every
// file, the body taken in reads of at most 64 KiB and each read written
// straight to the target file, the file synced to stable storage, then the
// next file. Single-threaded, no progress reporting.
//
//   reference_client BASE_URL CA_FILE OUT_DIR LIST_FILE
//
// LIST_FILE holds one relative path per line; each is fetched from
// BASE_URL/PATH into OUT_DIR/PATH.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr long kReadSize = 64 * 1024;

struct Target {
    int descriptor = -1;
    bool failed = false;
};

size_t write_body(char* data, size_t, size_t length, void* user) noexcept {
    auto* target = static_cast<Target*>(user);
    size_t left = length;
    while (left > 0) {
        ssize_t written = ::write(target->descriptor, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            target->failed = true;
            return 0;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return length;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: reference_client BASE_URL CA_FILE OUT_DIR LIST_FILE\n");
        return 2;
    }
    std::string base = argv[1];
    std::filesystem::path out_dir = argv[3];
    std::ifstream list(argv[4]);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_CAINFO, argv[2]);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadSize);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);

    std::string relative;
    unsigned long long files = 0;
    while (std::getline(list, relative)) {
        if (relative.empty()) continue;
        std::filesystem::path local = out_dir / relative;
        std::filesystem::create_directories(local.parent_path());
        Target target;
        target.descriptor = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (target.descriptor < 0) {
            std::fprintf(stderr, "reference_client: cannot create %s: %s\n", local.c_str(), std::strerror(errno));
            return 1;
        }
        std::string url = base + "/" + relative;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
        CURLcode code = curl_easy_perform(easy);
        if (code != CURLE_OK || target.failed || ::fsync(target.descriptor) != 0) {
            std::fprintf(stderr, "reference_client: %s: %s\n", url.c_str(), curl_easy_strerror(code));
            return 1;
        }
        ::close(target.descriptor);
        ++files;
    }
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    std::printf("reference_client: %llu files\n", files);
    return 0;
}
