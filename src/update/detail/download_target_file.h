// The file a download run writes a body into. The body is assembled under a
// temporary name beside the file's own name and only renamed over it once
// the run has it whole and checked, so an interrupted or refused body never
// stands at the name: the earlier file stays as it was until the new one is
// complete. Blocking calls; the run makes them on the runtime's blocking
// pool. One implementation file per system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/platform.h"

namespace ql::detail {

// The temporary beside `final_path`: ".{file name}.ql-download" in the same
// folder, so that the rename into place never crosses file systems. The
// checks look only at listed names, so a leftover there is never taken for a
// client file.
std::filesystem::path download_temporary_path(std::filesystem::path const& final_path);

// Where a kept partial download goes while a run reuses it: beside the file,
// ".{file name}.ql-previous", apart from the temporary the run assembles into.
std::filesystem::path previous_download_path(std::filesystem::path const& final_path);

// Whether `name` is a file name of the two above.
bool is_download_leftover_name(std::filesystem::path const& name);

class TargetFile {
public:
    // Creates a new, empty temporary for `final_path`. Whatever stands at the
    // temporary's name (a leftover of an interrupted run, a link, a pipe) is
    // removed first, never followed or written through, and the new file is
    // created exclusively. `final_path` itself is not touched; a name that
    // ends in a separator names no file and is refused. The error is the
    // system's text; `cause`, when given, tells a refusal because another
    // program holds the temporary's name (a virus scanner looking at a
    // leftover) from the rest.
    static Result<TargetFile> create(std::filesystem::path const& final_path, platform::RefusalCause* cause = nullptr);

    // A target for `final_path` whose temporary is not made yet: open() makes
    // it as create() does, so that the job which writes a small file's bytes
    // can make its temporary too. Until then nothing is on disk, and keep(),
    // discard() and the destructor do nothing.
    static TargetFile unopened(std::filesystem::path const& final_path);
    Result<void> open(platform::RefusalCause* cause = nullptr);
    bool opened() const { return opened_; }

    TargetFile(TargetFile&& other) noexcept;
    TargetFile& operator=(TargetFile&& other) noexcept;
    TargetFile(TargetFile const&) = delete;
    TargetFile& operator=(TargetFile const&) = delete;
    ~TargetFile();  // discards the temporary unless it was committed

    // Writes all of `bytes`; fails with the system's text, or when the file
    // stops accepting bytes. `accepted`, when given, receives how many bytes
    // went in (all of them on success).
    Result<void> write(std::string_view bytes, size_t* accepted = nullptr);

    // Forces the written data and the file's size to stable storage.
    Result<void> sync();

    // Gives the temporary the permission bits of the file at `model` (the
    // file it replaces), through the open file: a program replaced by a new
    // copy stays runnable, where the bare download would carry no execute
    // bit. Windows has no such bits; nothing happens there. The error is the
    // system's text.
    Result<void> copy_permissions_of(std::filesystem::path const& model);

    // Closes the temporary and renames it over the final name: a file, a
    // link or a pipe standing there is replaced (a link is never followed).
    // On failure the final name keeps what it held. When the system refused
    // because another program holds the final name (InUse in `cause`), the
    // temporary stays, closed, so that the commit may be tried again;
    // otherwise it is removed. The error is the system's text.
    Result<void> commit(platform::RefusalCause* cause = nullptr);

    // Closes and removes the temporary; the final name keeps what it held.
    void discard();

    // Closes the temporary and leaves it where it is, for a later run to
    // reuse what it holds; the final name keeps what it held.
    void keep();

    std::filesystem::path const& temporary_path() const { return temporary_; }
    std::filesystem::path const& final_path() const { return final_; }

private:
    explicit TargetFile(std::filesystem::path final_path) : final_(std::move(final_path)) {}
    void close();

    platform::FileHandle file_;
    std::filesystem::path temporary_;
    std::filesystem::path final_;
    bool opened_ = false;
    bool settled_ = true;  // not made yet, committed or discarded: no temporary of ours stands
};

}  // namespace ql::detail
