// A fresh temporary directory per test, removed with everything in it when
// the test ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace ql::testing {

class TempDir {
public:
    // A new folder of a random name below the system's temporary folder;
    // create_directory fails on a name that exists, so a clash draws again.
    TempDir() {
        std::random_device seed;
        std::mt19937_64 draw(seed());
        auto const base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, "ql-test-%016llx", static_cast<unsigned long long>(draw()));
            std::error_code failure;
            if (std::filesystem::create_directory(base / name, failure) && !failure) path_ = base / name;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return path_; }

    // Writes `content` to `relative` below the directory, creating folders.
    std::filesystem::path write(std::filesystem::path const& relative, std::string_view content) const {
        auto full = path_ / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }

    std::string read(std::filesystem::path const& relative) const {
        std::ifstream in(path_ / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
};

}  // namespace ql::testing
