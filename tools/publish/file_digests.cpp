/*
 * Computes several digests of one file in a single pass: each piece read is fed to the XXH32 and
 * to whichever optional digests were asked for, and all are finished after the last piece. An
 * optional that stays empty is a digest not wanted, both while reading and in the result.
 */
#include "tools/publish/file_digests.h"

#include <memory>

#include "install/file_hash.h"
#include "platform/platform.h"
#include "signing/sha256.h"

namespace ql::publish {

namespace {

// Pieces small enough to stay in the processor's cache while every digest
// goes over them in turn.
constexpr size_t kReadPiece = 256 * 1024;

}  // namespace

Result<FileDigests> digest_file(std::filesystem::path const& path, DigestsWanted wanted) {
    auto cannot_hash = [&] { return error("cannot hash " + path.string()); };
    auto reader = platform::FileReader::open(path);
    if (!reader.ok()) return cannot_hash();
    StreamingHash hash;
    std::optional<Sha256> sha256;
    if (wanted.sha256 == DigestsWanted::Sha256::Yes) {
        QL_TRY(Sha256 started, Sha256::start());
        sha256.emplace(std::move(started));
    }
    std::optional<delta::BlockIndexBuilder> block_index;
    if (wanted.block_index == DigestsWanted::BlockIndex::Yes) block_index.emplace();

    // A plain new char[] leaves the buffer unfilled; only the *read bytes just delivered are ever
    // looked at.
    std::unique_ptr<char[]> const buffer(new char[kReadPiece]);
    for (;;) {
        auto read = reader->read(buffer.get(), kReadPiece);
        if (!read.ok()) return cannot_hash();
        // Zero bytes read means the end of the file, so an empty file still gets its digests,
        // those of no input.
        if (*read == 0) break;
        std::string_view const piece(buffer.get(), *read);
        hash.update(piece);
        if (sha256) sha256->update(piece);
        if (block_index) block_index->update(piece);
    }
    FileDigests digests;
    digests.hash = hash.text();
    if (sha256) digests.sha256 = sha256->finish_hex();
    if (block_index) digests.block_index = block_index->finish();
    return digests;
}

}  // namespace ql::publish
