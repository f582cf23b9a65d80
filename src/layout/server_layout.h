// The file server's layout as the launcher and the publisher both see it: the
// three documents at the top of the base URL and the two trees of files below
// it. The publisher writes exactly what the launcher reads.
#pragma once

namespace ql {

inline constexpr char kVersionDocument[] = "version.xq";    // encrypted
inline constexpr char kListDocument[] = "listfile.qx";      // encrypted
inline constexpr char kArticlesDocument[] = "articles.qx";  // plain JSON

// The trees, also the `source` of every file to download.
inline constexpr char kGameFilesTree[] = "game-files";
inline constexpr char kUpdatesTree[] = "updates";

}  // namespace ql
