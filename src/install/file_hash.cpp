#include "install/file_hash.h"

#include <xxhash.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/whitespace.h"
#include "install/lower_case.h"
#include "platform/platform.h"

namespace ql {
namespace {

constexpr size_t kReadBlockSize = 64 * 1024;

struct FreeHashState {
    void operator()(XXH32_state_t* state) const { XXH32_freeState(state); }
};

std::string hash_text(XXH32_hash_t hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, hash >>= 4) text[static_cast<size_t>(i)] = kDigits[hash & 0xF];
    return text;
}

}  // namespace

StreamingHash::StreamingHash() {
    XXH32_reset(&state_, 0);
}

void StreamingHash::update(std::string_view bytes) {
    XXH32_update(&state_, bytes.data(), bytes.size());
}

std::string StreamingHash::text() const {
    return hash_text(XXH32_digest(&state_));
}

namespace {

std::optional<std::string> hash_opened_file(platform::FileReader& file) {
    std::unique_ptr<XXH32_state_t, FreeHashState> state(XXH32_createState());
    if (!state || XXH32_reset(state.get(), 0) != XXH_OK) return std::nullopt;

    // Each read goes straight into this block, so the file's bytes are copied
    // once. A read of 0 bytes ends the file; a failed one, an interrupted read
    // included, ends the hash without a value: nothing is retried.
    std::vector<char> block(kReadBlockSize);
    for (;;) {
        auto count = file.read(block.data(), block.size());
        if (!count) return std::nullopt;
        if (*count == 0) break;
        XXH32_update(state.get(), block.data(), *count);
    }
    return hash_text(XXH32_digest(state.get()));
}

// What stands at `path` when it may be a listed file: a regular file, or a
// link (where it leads is judged when it is opened). Nothing otherwise.
std::optional<platform::EntryKind> file_or_link_at(std::filesystem::path const& path) {
    // A name ending in a separator names a folder, whatever stands there
    // (Windows' own checks would look past the separator at a file).
    if (!path.has_filename()) return std::nullopt;
    // What stands at the name, through the platform (long names included).
    auto const entry = platform::entry_at(path);
    if (!entry.ok() || !entry->has_value()) return std::nullopt;
    auto const kind = (*entry)->kind;
    if (kind != platform::EntryKind::File && kind != platform::EntryKind::Link) return std::nullopt;
    return kind;
}

}  // namespace

std::optional<std::string> hash_file(std::filesystem::path const& path) {
    auto file = platform::FileReader::open(path);
    if (!file) return std::nullopt;
    return hash_opened_file(*file);
}

std::string expected_hash_text(std::string_view hash) {
    return std::string(trim_white_space(to_lower_case(hash)));
}

FileCheck check_file(std::filesystem::path const& path, records::FileEntry const& entry,
                     std::filesystem::path const& root) {
    auto const kind = file_or_link_at(path);
    if (!kind) return {.needs_update = true, .detail = "missing"};

    // Only a regular file inside `root` is opened, by the platform's own
    // rule, so a name swapped in between still never leads to a pipe or out
    // of `root`. A link that leads nowhere such is as good as no file.
    auto file = platform::FileReader::open_regular(path, root);
    if (!file && *kind == platform::EntryKind::Link) return {.needs_update = true, .detail = "missing"};
    std::optional<std::string> actual = file ? hash_opened_file(*file) : std::nullopt;
    if (!actual) return {.needs_update = true, .detail = "error"};
    bool const differs = *actual != expected_hash_text(entry.hash);
    return {.needs_update = differs, .detail = std::move(*actual)};
}

}  // namespace ql
