// The file server's layout as the launcher and the publisher both see it: the
// three documents at the top of the base URL and the two trees of files below
// it. The publisher writes exactly what the launcher reads.
#pragma once

#include <cstdint>

namespace ql {

inline constexpr char kVersionDocument[] = "version.xq";    // encrypted
inline constexpr char kListDocument[] = "listfile.qx";      // encrypted
inline constexpr char kArticlesDocument[] = "articles.qx";  // plain JSON

// The most the launcher reads of each document, far beyond what a real one
// holds: a longer body (an endless or hostile answer) fails as a read error
// instead of filling memory. Counted on the bytes as received.
inline constexpr uint64_t kVersionDocumentMaxBytes = 64 * 1024;
inline constexpr uint64_t kListDocumentMaxBytes = 256 * 1024 * 1024;
inline constexpr uint64_t kArticlesDocumentMaxBytes = 16 * 1024 * 1024;
// A signature document is a few hundred bytes; anything longer is no
// signature, and is not read further.
inline constexpr uint64_t kReleaseSignatureMaxBytes = 4 * 1024;

// The trees, also the `source` of every file to download.
inline constexpr char kGameFilesTree[] = "game-files";
inline constexpr char kUpdatesTree[] = "updates";

}  // namespace ql
