/*
 * Turns a JSON file or a folder of Markdown files into one ArticlesFile. The kind of path decides
 * the reader, and both readers load their bytes through read_text, so neither parser meets a
 * leading byte-order mark. The folder reader sorts its files before numbering them and has each
 * parsed into an article; the first file that fails ends the whole read.
 */
#include "tools/publish/news_source.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "platform/platform.h"

namespace ql::publish {
namespace fs = std::filesystem;
namespace {

Result<std::string> read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is no error: inserting nothing sets failbit on text, not on in, and the result
    // is an empty string.
    if (in.bad()) return error("cannot read " + path.string());
    // Editors on Windows like to start a file with a byte-order mark; the
    // published document never carries one (the launcher would refuse it).
    std::string bytes = text.str();
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    return bytes;
}

std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

Result<records::ArticlesFile> read_json_news(fs::path const& path) {
    QL_TRY(std::string text, read_text(path));
    // Finds the first character that is not white space: [{...}] becomes {"articles":[{...}]},
    // while an empty or blank file goes to the record reader unchanged.
    auto start = text.find_first_not_of(" \t\r\n");
    // A bare list is the articles member on its own.
    if (start != std::string::npos && text[start] == '[') text = "{\"articles\":" + text + "}";
    return records::read_articles_file(text).prefixed("invalid news file " + path.string() + ": ");
}

Result<records::ArticlesFile> read_markdown_folder(fs::path const& folder) {
    // Listed through the platform, which reaches folders of any depth.
    auto listed = platform::list_folder(folder);
    if (!listed.ok()) return error("cannot read news folder " + folder.string() + ": " + listed.error_text());
    std::vector<fs::path> files;
    for (auto const& entry : *listed) {
        if (entry.name.extension() != ".md") continue;
        fs::path const at = folder / entry.name;
        // A link counts as what it leads to.
        std::error_code ec;
        // is_regular_file follows the link; a dangling one gives false and is skipped.
        bool const is_file = entry.kind == platform::EntryKind::File ||
                             (entry.kind == platform::EntryKind::Link && fs::is_regular_file(at, ec));
        if (is_file) files.push_back(at);
    }
    // Positions become default orders, so they must not depend on how the folder was listed.
    std::sort(files.begin(), files.end());

    records::ArticlesFile news;
    uint32_t position = 0;
    for (auto const& file : files) {
        QL_TRY(std::string text, read_text(file));
        // Each file uses up a position, even one that sets its own order: a.md, b.md with order: 9
        // and c.md get 1, 9 and 3.
        QL_TRY(auto article, parse_markdown_article(text, ++position).prefixed(file.string() + ": "));
        news.articles.push_back(std::move(article));
    }
    return news;
}

}  // namespace

Result<records::Article> parse_markdown_article(std::string_view text, uint32_t default_order) {
    if (!is_valid_utf8(text)) return error("not UTF-8");
    std::vector<std::string_view> lines;
    // The bound is <= so that a final newline yields one last empty line: "a\n" gives "a" and "".
    // The lines are views into text, not copies.
    for (size_t begin = 0; begin <= text.size();) {
        auto end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (lines.empty() || without_line_end(lines[0]) != "---")
        return error("line 1: the front matter must start with ---");

    records::Article article;
    article.order = default_order;
    bool has_title = false;
    // Counts from 0, so messages add 1. When the loop ends it stands on the closing ---, and the
    // body is searched from the line after.
    size_t line = 1;
    for (;; ++line) {
        if (line >= lines.size()) return error("the front matter has no closing ---");
        auto current = without_line_end(lines[line]);
        if (current == "---") break;
        if (trim_white_space(current).empty()) continue;
        auto where = "line " + std::to_string(line + 1) + ": ";
        // Only the first colon splits: title: Act 2: Ashes has the value Act 2: Ashes.
        auto colon = current.find(':');
        if (colon == std::string_view::npos) return error(where + "expected key: value");
        auto key = trim_white_space(current.substr(0, colon));
        auto value = std::string(trim_white_space(current.substr(colon + 1)));
        if (key == "title") {
            article.title = value;
            has_title = true;
        } else if (key == "badge") {
            article.badge = value;
        } else if (key == "link") {
            article.link = value;
        } else if (key == "order") {
            uint32_t order = 0;
            auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), order);
            // The number must fill the whole value: 2x stops early, -1 does not parse as unsigned,
            // and 4294967296 is out of range.
            if (code != std::errc() || end != value.data() + value.size() || value.empty())
                return error(where + "order must be a whole number from 0 to 4294967295");
            article.order = order;
        } else {
            return error(where + "unknown key " + std::string(key) + " (title, badge, link, order)");
        }
    }
    if (!has_title || trim_white_space(article.title).empty()) return error("the front matter needs a title");

    size_t body = line + 1;
    while (body < lines.size() && trim_white_space(lines[body]).empty()) ++body;
    // Lines are joined with a bare newline, so CRLF input gives the same description as LF input.
    // A file without a body leaves it empty.
    for (size_t i = body; i < lines.size(); ++i) {
        if (i > body) article.description += '\n';
        article.description += without_line_end(lines[i]);
    }
    while (!article.description.empty() && article.description.back() == '\n') article.description.pop_back();
    return article;
}

Result<records::ArticlesFile> read_news(fs::path const& source) {
    std::error_code ec;
    // The error_code overloads return false instead of throwing, so a missing path ends in the
    // error below.
    if (fs::is_directory(source, ec)) return read_markdown_folder(source);
    if (!fs::is_regular_file(source, ec))
        return error("news " + source.string() + " is neither a JSON file nor a folder of Markdown files");
    return read_json_news(source);
}

}  // namespace ql::publish
