// What the publisher records of a placed file, computed in one read of it:
// the list's XXH32 always, SHA-256 for a signed release, and the block index
// of a file large enough to have one. Used by publish.cpp for every copy and
// by verify.cpp to rebuild an index from the published file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "delta/block_index.h"

namespace ql::publish {

struct FileDigests {
    std::string hash;  // XXH32, as the list writes it
    std::optional<std::string> sha256;
    std::optional<delta::BlockIndex> block_index;
};

// Which digests beyond the XXH32 a read computes.
struct DigestsWanted {
    enum class Sha256 { No, Yes } sha256 = Sha256::No;
    enum class BlockIndex { No, Yes } block_index = BlockIndex::No;
};

// Errors read "cannot hash {path}".
Result<FileDigests> digest_file(std::filesystem::path const& path, DigestsWanted wanted);

}  // namespace ql::publish
