// The news the publisher puts into `articles.qx`: either a JSON file (the
// articles document itself, or just its list of articles) or a folder of
// Markdown files, one article each, with a small front matter block.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "records/records.h"

namespace ql::publish {

// A Markdown article file looks like this; the body after the closing
// "---" becomes the description (leading blank lines dropped):
//
//   ---
//   title: Patch 1.4 is live
//   badge: Update
//   link: https://emberfall.example/news/patch-1-4
//   order: 2
//   ---
//   The **Ashen Coast** opens today...
//
// "title" is required; "badge" and "link" default to empty, "order" to the
// file's position among the folder's *.md files sorted by name (from 1).
// Errors name the file and the line.
Result<records::ArticlesFile> read_news(std::filesystem::path const& source);

Result<records::Article> parse_markdown_article(std::string_view text, uint32_t default_order);

}  // namespace ql::publish
