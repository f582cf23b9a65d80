// The command line of launcher-publish, read into what main.cpp runs:
//   launcher-publish RELEASE OUTPUT --version TEXT (--key KEY | --settings FILE) [--news PATH]
//                    [--signing-key PRIVATE_PEM [--valid-days N] [--serial N]]
//   launcher-publish verify OUTPUT (--key KEY | --settings FILE) [--client DIR] [--public-key PUBLIC_PEM]
//   launcher-publish keygen PRIVATE_PEM PUBLIC_PEM
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/publish.h"

namespace ql::publish {

struct Arguments {
    enum class Mode { Publish, Verify, Keygen, Help } mode = Mode::Publish;
    // RELEASE and OUTPUT, OUTPUT for verify, PRIVATE_PEM and PUBLIC_PEM for keygen
    std::vector<std::string> positional;
    std::optional<std::string> version, key, settings, news, client, signing_key, valid_days, public_key, serial;
    unsigned valid_days_count = kDefaultValidDays;  // --valid-days read as a number
    std::optional<uint64_t> serial_number;          // --serial read as a number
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
