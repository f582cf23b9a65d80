/*
 * Turns the publisher's command words into a ParsedArguments in two passes. The first takes an
 * optional leading mode word, then collects option values as raw text and everything else as
 * positional words. The second applies the rules of the chosen mode and, for publishing, converts
 * the day count and the serial to numbers. The first problem found ends the parse with its text in
 * the complaint, so the order of the checks decides which message the operator sees.
 */
#include "tools/publish/command_line.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace ql::publish {
namespace {

// A serial as the operator writes it: decimal digits only (no sign, no
// blanks), from 1 to the highest a signature can carry.
std::optional<uint64_t> read_serial(std::string_view text) {
    // Leading zeros pass, so "007" reads as 7, while "+7", "-7" and " 7" are refused here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint64_t serial = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), serial);
    // A number too large for 64 bits, such as 18446744073709551616, comes back as an error from
    // from_chars and is refused rather than wrapped. Zero in any spelling is refused as well.
    if (failure != std::errc{} || end != text.data() + text.size() || serial == 0) return std::nullopt;
    return serial;
}

}  // namespace

ParsedArguments parse_arguments(std::vector<std::string> const& words) {
    ParsedArguments parsed;
    Arguments& args = parsed.arguments;
    // Returns a copy of parsed, so a complaint travels with whatever arguments were read before
    // it.
    auto complain = [&](std::string text) {
        parsed.complaint = std::move(text);
        return parsed;
    };
    size_t i = 0;
    // The mode word counts only in first place. After an option, "verify" is an ordinary
    // positional word and the mode stays at its default.
    if (!words.empty() && words[0] == "verify") {
        args.mode = Arguments::Mode::Verify;
        ++i;
    } else if (!words.empty() && words[0] == "keygen") {
        args.mode = Arguments::Mode::Keygen;
        ++i;
    }
    for (; i < words.size(); ++i) {
        std::string_view word = words[i];
        // Points at the field for the option just matched, so that one piece of code below reads
        // the value for all of them.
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
        else if (word == "--signing-key")
            target = &args.signing_key;
        else if (word == "--valid-days")
            target = &args.valid_days;
        else if (word == "--public-key")
            target = &args.public_key;
        else if (word == "--serial")
            target = &args.serial;
        else if (word == "-h" || word == "--help") {
            // Help ends the parse at once: later words are not looked at and no mode rule applies,
            // though a bad word before it has already complained.
            args.mode = Arguments::Mode::Help;
            return parsed;
        } else if (word.starts_with("--")) {
            return complain("unknown option " + std::string(word));
        } else {
            // A word with a single dash, other than -h, also lands here.
            args.positional.emplace_back(word);
            continue;
        }
        // The next word is taken as the value whatever it looks like: in "--key --news", the key
        // becomes "--news".
        if (i + 1 >= words.size()) return complain(std::string(word) + " needs a value");
        // A second value would silently win over the first: say so instead.
        if (target->has_value()) return complain(std::string(word) + " is given twice");
        *target = words[++i];
    }

    if (args.mode == Arguments::Mode::Keygen) {
        // Options are checked before the word count, so a misplaced option is named as the cause
        // first.
        if (args.version || args.key || args.settings || args.news || args.client || args.signing_key ||
            args.valid_days || args.public_key || args.serial)
            return complain("keygen takes PRIVATE_PEM and PUBLIC_PEM and no options");
        if (args.positional.size() != 2) return complain("keygen takes PRIVATE_PEM and PUBLIC_PEM");
    } else if (args.mode == Arguments::Mode::Verify) {
        if (args.version || args.news)
            return complain(std::string(args.version ? "--version" : "--news") + " is for publishing, not verify");
        if (args.signing_key || args.valid_days || args.serial)
            return complain(std::string(args.signing_key  ? "--signing-key"
                                        : args.valid_days ? "--valid-days"
                                                          : "--serial") +
                            " is for publishing, not verify");
        if (args.positional.size() != 1) return complain("verify takes OUTPUT, the key and optionally --client DIR");
    } else {
        if (args.client || args.public_key)
            return complain(std::string(args.client ? "--client" : "--public-key") + " is for verify, not publishing");
        // A lifetime or a serial means something only as part of a signature, so each needs the
        // signing key.
        if (args.valid_days && !args.signing_key) return complain("--valid-days needs --signing-key");
        if (args.valid_days) {
            // A whole number of days, at most ten years: a signature that
            // outlives any sensible key rotation is a leak waiting to happen.
            auto const& text = *args.valid_days;
            unsigned days = 0;
            // The digit and length checks come before std::stoul, which would throw on empty or
            // overlong text. Four characters are enough for 3650: "0030" gives 30, "00030" is
            // refused for its length and "3651" for its range.
            bool digits =
                !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
            if (digits) days = static_cast<unsigned>(std::stoul(text));
            if (!digits || days < 1 || days > 3650)
                return complain("--valid-days must be a whole number from 1 to 3650");
            args.valid_days_count = days;
        }
        if (args.serial && !args.signing_key) return complain("--serial needs --signing-key");
        if (args.serial) {
            // An empty result stands for every kind of bad serial, so they share one message.
            args.serial_number = read_serial(*args.serial);
            if (!args.serial_number)
                return complain("--serial must be a whole number from 1 to " +
                                std::to_string(std::numeric_limits<uint64_t>::max()));
        }
        if (args.positional.size() != 2) return complain("publishing takes RELEASE and OUTPUT");
        if (!args.version) return complain("--version is required");
    }
    return parsed;
}

}  // namespace ql::publish
