// The command line of launcher-publish, read into what main.cpp runs:
//   launcher-publish RELEASE OUTPUT --version TEXT (--key KEY | --settings FILE) [--news PATH]
//   launcher-publish verify OUTPUT (--key KEY | --settings FILE) [--client DIR]
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ql::publish {

struct Arguments {
    enum class Mode { Publish, Verify, Help } mode = Mode::Publish;
    std::vector<std::string> positional;  // RELEASE and OUTPUT, or OUTPUT for verify
    std::optional<std::string> version, key, settings, news, client;
};

struct ParsedArguments {
    Arguments arguments;
    std::string complaint;  // set when the command line is not usable: a usage error
};

// Reads and checks the options of the mode the command line asks for. The
// key options are left to the caller (which of --key and --settings is given
// is a matter of the key, not of usage).
ParsedArguments parse_arguments(std::vector<std::string> const& words);

}  // namespace ql::publish
