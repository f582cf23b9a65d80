#include "install/file_hash.h"

#include <xxhash.h>

#include <array>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "base/whitespace.h"
#include "install/lower_case.h"

namespace ql {
namespace {

constexpr size_t kReadBlockSize = 64 * 1024;

struct FreeHashState {
    void operator()(XXH32_state_t* state) const { XXH32_freeState(state); }
};

std::string hash_text(XXH32_hash_t hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, hash >>= 4)
        text[static_cast<size_t>(i)] = kDigits[hash & 0xF];
    return text;
}

}  // namespace

std::optional<std::string> hash_file(std::filesystem::path const& path) {
    std::ifstream file;
    // Unbuffered: every read goes straight into our block, so the file's bytes
    // are copied once and the only buffer is the one below.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(path, std::ios::binary);
    if (!file.is_open())
        return std::nullopt;

    std::unique_ptr<XXH32_state_t, FreeHashState> state(XXH32_createState());
    if (!state || XXH32_reset(state.get(), 0) != XXH_OK)
        return std::nullopt;

    std::vector<char> block(kReadBlockSize);
    for (;;) {
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        auto const count = static_cast<size_t>(file.gcount());
        if (count > 0)
            XXH32_update(state.get(), block.data(), count);
        // A short read ends the file, unless the stream went bad: the system
        // refused a read (an interrupted one included), which is not retried.
        if (file.bad())
            return std::nullopt;
        if (count < block.size())
            break;
    }
    return hash_text(XXH32_digest(state.get()));
}

std::string expected_hash_text(std::string_view hash) {
    return std::string(trim_white_space(to_lower_case(hash)));
}

FileCheck check_file(std::filesystem::path const& path, records::FileEntry const& entry) {
    std::error_code failure;
    auto const status = std::filesystem::status(path, failure);
    if (failure || !std::filesystem::is_regular_file(status))
        return {.needs_update = true, .detail = "missing"};

    auto actual = hash_file(path);
    if (!actual)
        return {.needs_update = true, .detail = "error"};
    bool const differs = *actual != expected_hash_text(entry.hash);
    return {.needs_update = differs, .detail = std::move(*actual)};
}

}  // namespace ql
