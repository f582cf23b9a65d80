#include "layout/paths.h"

#include <algorithm>

#include "base/utf8.h"

namespace ql {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "C:" at the start of a component names a drive on Windows; joining such a
// component would replace everything before it.
bool starts_with_drive(std::string_view component) {
    return component.size() >= 2 && is_ascii_letter(component[0]) && component[1] == ':';
}

// "..", and also "...", ". ." and the like: Windows drops trailing dots and
// blanks from a name, so those would act as ".." there.
bool climbs(std::string_view component) {
    bool only_dots_and_blanks =
        std::all_of(component.begin(), component.end(), [](char c) { return c == '.' || c == ' '; });
    return only_dots_and_blanks && std::count(component.begin(), component.end(), '.') >= 2;
}

}  // namespace

std::string normalize_path(std::string_view path) {
    std::string normalized(path);
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    normalized.erase(0, normalized.find_first_not_of('/'));
    return normalized;
}

Result<std::filesystem::path> contained_path(std::filesystem::path const& install_dir, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return error("the path holds a NUL character");
    if (!relative.empty() && is_separator(relative.front()))
        return error("an absolute path would leave the installation directory");

    std::filesystem::path joined = install_dir;
    bool names_something = false;
    std::string_view last_component;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = start;
        while (end < relative.size() && !is_separator(relative[end])) ++end;
        std::string_view component = relative.substr(start, end - start);
        start = end + 1;
        last_component = component;
        if (component.empty() || component == ".") continue;
        if (starts_with_drive(component)) return error("a drive letter would leave the installation directory");
        if (climbs(component)) return error("a \"..\" component would leave the installation directory");
        joined /= utf8_path(component);
        names_something = true;
    }
    if (!names_something) return error("the path names no file");
    // A path that ends in a separator (or in ".") names a folder, never a
    // file: the trailing separator stays, so that the file checks find no
    // regular file there and a target file cannot be created there.
    if (last_component.empty() || last_component == ".") joined /= "";
    return joined;
}

}  // namespace ql
