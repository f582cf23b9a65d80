// The file a download run writes a body into: created (or truncated) once the
// file's good response has arrived, written chunk by chunk, synced to stable
// storage before the run reports it done. Blocking calls; the run makes them
// on the runtime's blocking pool. One implementation file per system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace ql::detail {

class TargetFile {
public:
    // Opens `path` for writing, creating it or truncating it. A regular file
    // there is truncated; a link, a pipe or another special file is replaced
    // by a new regular file, so nothing is written through a link or waited
    // on. The error is the system's text.
    static Result<TargetFile> create(std::filesystem::path const& path);

    TargetFile(TargetFile&& other) noexcept;
    TargetFile& operator=(TargetFile&& other) noexcept;
    TargetFile(TargetFile const&) = delete;
    TargetFile& operator=(TargetFile const&) = delete;
    ~TargetFile();  // closes the file if still open

    // Writes all of `bytes`; fails with the system's text, or when the file
    // stops accepting bytes. `accepted`, when given, receives how many bytes
    // went in (all of them on success).
    Result<void> write(std::string_view bytes, size_t* accepted = nullptr);

    // Forces the written data and the file's size to stable storage.
    Result<void> sync();

    void close();

private:
    explicit TargetFile(platform::FileHandle file) : file_(file) {}
    platform::FileHandle file_;
};

}  // namespace ql::detail
