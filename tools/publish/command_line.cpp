#include "tools/publish/command_line.h"

#include <string_view>

namespace ql::publish {

ParsedArguments parse_arguments(std::vector<std::string> const& words) {
    ParsedArguments parsed;
    Arguments& args = parsed.arguments;
    auto complain = [&](std::string text) {
        parsed.complaint = std::move(text);
        return parsed;
    };
    size_t i = 0;
    if (!words.empty() && words[0] == "verify") {
        args.mode = Arguments::Mode::Verify;
        ++i;
    }
    for (; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::optional<std::string>* target = nullptr;
        if (word == "--version")
            target = &args.version;
        else if (word == "--key")
            target = &args.key;
        else if (word == "--settings")
            target = &args.settings;
        else if (word == "--news")
            target = &args.news;
        else if (word == "--client")
            target = &args.client;
        else if (word == "-h" || word == "--help") {
            args.mode = Arguments::Mode::Help;
            return parsed;
        } else if (word.starts_with("--")) {
            return complain("unknown option " + std::string(word));
        } else {
            args.positional.emplace_back(word);
            continue;
        }
        if (i + 1 >= words.size())
            return complain(std::string(word) + " needs a value");
        // A second value would silently win over the first: say so instead.
        if (target->has_value())
            return complain(std::string(word) + " is given twice");
        *target = words[++i];
    }

    if (args.mode == Arguments::Mode::Verify) {
        if (args.version || args.news)
            return complain(std::string(args.version ? "--version" : "--news") + " is for publishing, not verify");
        if (args.positional.size() != 1)
            return complain("verify takes OUTPUT, the key and optionally --client DIR");
    } else {
        if (args.client)
            return complain("--client is for verify, not publishing");
        if (args.positional.size() != 2)
            return complain("publishing takes RELEASE and OUTPUT");
        if (!args.version)
            return complain("--version is required");
    }
    return parsed;
}

}  // namespace ql::publish
