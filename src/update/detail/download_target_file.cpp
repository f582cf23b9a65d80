/*
 * Names the temporaries that stand beside a target and decides what becomes of one: renamed into
 * place, kept or removed. Opening, writing and closing are done per system elsewhere. The settled
 * flag ties it together: open() clears it, commit(), keep() and discard() set it, and while it is
 * clear the destructor removes the temporary.
 */
#include "update/detail/download_target_file.h"

#include <utility>

namespace ql::detail {

std::filesystem::path download_temporary_path(std::filesystem::path const& final_path) {
    std::filesystem::path name = final_path.filename();
    // The right-hand += runs first: "a.txt" becomes "a.txt.ql-download", then gets the dot in
    // front.
    return final_path.parent_path() / (std::filesystem::path(".") += name += ".ql-download");
}

std::filesystem::path previous_download_path(std::filesystem::path const& final_path) {
    std::filesystem::path name = final_path.filename();
    return final_path.parent_path() / (std::filesystem::path(".") += name += ".ql-previous");
}

bool is_download_leftover_name(std::filesystem::path const& name) {
    auto const& text = name.native();
    auto const ends_with = [&](std::filesystem::path const& suffix) {
        auto const& tail = suffix.native();
        // At least one character must stand between dot and suffix: ".a.ql-download" passes,
        // "..ql-download" does not.
        return text.size() > tail.size() + 1 && text.front() == '.' &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends_with(".ql-download") || ends_with(".ql-previous");
}

Result<TargetFile> TargetFile::create(std::filesystem::path const& final_path, platform::RefusalCause* cause) {
    TargetFile target = unopened(final_path);
    QL_CHECK(target.open(cause));
    return target;
}

TargetFile TargetFile::unopened(std::filesystem::path const& final_path) {
    return TargetFile(final_path);
}

// The source is left settled, so its destructor cannot remove the temporary that now belongs here.
TargetFile::TargetFile(TargetFile&& other) noexcept
    : file_(std::exchange(other.file_, platform::FileHandle{})),
      temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)),
      opened_(std::exchange(other.opened_, false)),
      settled_(std::exchange(other.settled_, true)) {}

TargetFile& TargetFile::operator=(TargetFile&& other) noexcept {
    if (this != &other) {
        // Must come before the members are overwritten, or the old temporary's path and handle
        // would be lost.
        if (!settled_) discard();
        file_ = std::exchange(other.file_, platform::FileHandle{});
        temporary_ = std::move(other.temporary_);
        final_ = std::move(other.final_);
        opened_ = std::exchange(other.opened_, false);
        settled_ = std::exchange(other.settled_, true);
    }
    return *this;
}

TargetFile::~TargetFile() {
    if (!settled_) discard();
}

Result<void> TargetFile::commit(platform::RefusalCause* cause) {
    close();
    // Kept locally because the choice below needs the cause even when the caller passes none.
    platform::RefusalCause refusal = platform::RefusalCause::Other;
    auto renamed = platform::rename_entry(temporary_, final_, &refusal);
    if (cause) *cause = refusal;
    if (!renamed) {
        // A held name may be let go soon: the whole, checked body waits for
        // the next try.
        if (refusal != platform::RefusalCause::InUse) discard();
        return renamed;
    }
    // After an InUse refusal this stays unset, so a target dropped without another try still
    // removes its temporary.
    settled_ = true;
    return {};
}

void TargetFile::keep() {
    close();
    settled_ = true;
}

void TargetFile::discard() {
    close();
    // Skipped once settled, so a discard after keep() leaves the kept file alone.
    if (!settled_) (void)platform::remove_entry(temporary_);
    settled_ = true;
}

}  // namespace ql::detail
