// launcher-publish: the operators' tool that turns a release folder into the
// file server's content, and checks a published folder like a client would.
// The system's entry point (main_posix.cpp, main_win32.cpp) hands the
// arguments over as UTF-8.
#include "tools/publish/main.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "tools/publish/command_line.h"
#include "tools/publish/envelope_seal.h"
#include "tools/publish/publish.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/signing_keys.h"
#include "tools/publish/verify.h"

namespace {

using ql::publish::Arguments;

// Printed as it stands both for help and after a usage error. The default of 30 days is plain text
// here, so a change of kDefaultValidDays has to be made in this text too.
constexpr char kUsage[] = R"(usage:
  launcher-publish RELEASE OUTPUT --version TEXT (--key KEY | --settings FILE) [--news PATH]
                   [--signing-key PRIVATE_PEM [--valid-days N] [--serial N]]
  launcher-publish verify OUTPUT (--key KEY | --settings FILE) [--client DIR] [--public-key PUBLIC_PEM]
  launcher-publish keygen PRIVATE_PEM PUBLIC_PEM

Publishing reads RELEASE/game-files and RELEASE/updates and writes OUTPUT, the
folder a static HTTPS server serves as .../launcher-files: version.xq and
listfile.qx (encrypted), articles.qx (plain JSON), the two trees, and
block-index/ (an index of each file of 256 KiB or more, for updates that
fetch only changed bytes; its SHA-256 is in the list).
  --version TEXT    the client version the server announces
  --key KEY         the 32-byte content key, as text
  --settings FILE   take the content key from a launcher-settings.json
                    ("contentKey"; the launcher's built-in key when absent)
  --news PATH       a JSON file (the articles document or a list of articles)
                    or a folder of Markdown files with front matter
                    (title, badge, link, order); without it an earlier
                    articles.qx is kept, or an empty one written
  --signing-key PEM sign the release: release.sig binds both documents, a
                    serial and an expiry, and each list entry gets its
                    file's SHA-256; the serial is one above that of the
                    output's release.sig, which must verify with this key
                    (1 when the output was never signed)
  --valid-days N    days until the signature expires (default 30)
  --serial N        sign serial N (1 or more) instead: when the output's
                    release.sig is missing, damaged or made by another key

verify decrypts both documents, reads the news and checks every listed file's
size and hash and each listed block index; with --client DIR it checks an
installation folder instead; with --public-key PEM also release.sig and
every file's SHA-256.

keygen writes a new ECDSA P-256 key pair (the private file mode 0600); it
never overwrites a file. Keep the private key offline; the launcher's
"releasePublicKeyFile" setting names the public one.
Exit status: 0 success, 1 failure or mismatch, 2 usage.
)";

// Returns the exit status as well as printing, so that a caller can write return usage(...). The
// complaint is printed with an explicit length because a string_view need not end in a zero byte.
int usage(std::string_view complaint) {
    if (!complaint.empty())
        std::fprintf(stderr, "launcher-publish: %.*s\n", static_cast<int>(complaint.size()), complaint.data());
    std::fputs(kUsage, stderr);
    return 2;
}

// The key as the launcher would use it: from the flag, or from the same
// settings file the launcher reads.
ql::Result<std::string> content_key(Arguments const& args) {
    // Giving both is refused rather than letting one win silently. The callers report it through
    // fail, so it ends with status 1 and not with the usage text and 2.
    if (args.key && args.settings) return ql::error("give either --key or --settings, not both");
    // The text's bytes are the key as they are; the length is not looked at here, and
    // seal_envelope refuses any other than 32.
    if (args.key) return *args.key;
    if (args.settings) {
        QL_TRY(auto settings, ql::load_settings({}, ql::utf8_path(*args.settings)));
        return settings.content_key;
    }
    return ql::error("no content key: give --key KEY or --settings FILE");
}

// For failures after the command line was accepted: one line on stderr without the usage text, and
// status 1 for the caller to return.
int fail(std::string const& text) {
    std::fprintf(stderr, "launcher-publish: %s\n", text.c_str());
    return 1;
}

// Two outcomes give status 1: an error that kept the check from being completed, told by fail on
// stderr, and a completed check that found problems, told on stdout.
int run_verify(Arguments const& args) {
    auto key = content_key(args);
    if (!key) return fail(key.error_text());
    ql::publish::VerifyOptions options;
    // The index is not checked here: parse_arguments must already have refused a verify command
    // without OUTPUT.
    options.published_dir = ql::utf8_path(args.positional[0]);
    options.content_key = *key;
    if (args.client) options.client_dir = ql::utf8_path(*args.client);
    if (args.public_key) options.public_key = ql::utf8_path(*args.public_key);
    auto report = ql::publish::verify_published(options, stderr);
    if (!report) return fail(report.error_text());
    for (auto const& problem : report->problems) std::printf("MISMATCH %s\n", problem.c_str());
    // The summary is printed with or without mismatches. The joined " in DIR" text is a temporary
    // that lives until printf returns, so its c_str() must stay inside this call. Bytes are shown
    // in MiB: 3145728 becomes 3.0.
    std::printf("version %s, %zu files (%.1f MiB) checked%s, %zu news articles: %s\n", report->version.c_str(),
                report->files_checked, static_cast<double>(report->bytes) / (1024.0 * 1024.0),
                args.client ? (" in " + *args.client).c_str() : "", report->articles,
                report->problems.empty() ? "all match" : "MISMATCHES FOUND");
    // Printed whenever the report carries a signature, also when files did not match, so this line
    // alone does not mean that the whole check passed.
    if (report->signature)
        std::printf("signature good: serial %llu, expires %s\n",
                    static_cast<unsigned long long>(report->signature->serial),
                    ql::utc_text(report->signature->expires).c_str());
    return report->problems.empty() ? 0 : 1;
}

// Gathers the options for publish_release and turns its summary into text. Progress and notes go
// to stderr, which leaves stdout to the result.
int run_publish(Arguments const& args) {
    auto key = content_key(args);
    if (!key) return fail(key.error_text());
    ql::publish::PublishOptions options;
    options.release_dir = ql::utf8_path(args.positional[0]);
    options.output_dir = ql::utf8_path(args.positional[1]);
    // Dereferenced without a test: parse_arguments has to refuse a publish command that lacks
    // --version, just as it has to ensure both positional arguments.
    options.version = *args.version;
    options.content_key = *key;
    if (args.news) options.news = ql::utf8_path(*args.news);
    if (args.signing_key) options.signing_key = ql::utf8_path(*args.signing_key);
    // The count holds kDefaultValidDays unless --valid-days replaced it, whereas the serial stays
    // empty without --serial, which leaves the choice of number to publish_release.
    options.valid_days = args.valid_days_count;
    options.serial = args.serial_number;
    auto summary = ql::publish::publish_release(options, stderr);
    if (!summary) return fail(summary.error_text());
    using News = ql::publish::PublishSummary::News;
    // The last arm takes every value other than the two named, so a value added to News would be
    // shown as "empty" until it gets an arm of its own.
    char const* news = summary->news == News::Written        ? "written"
                       : summary->news == News::KeptPrevious ? "kept from the earlier publish"
                                                             : "empty";
    // No newline yet: the two counts below continue this line when they are not zero. With 3 stale
    // files and no stale index it goes on with "; 3 files of the earlier publish removed" and then
    // ends.
    std::printf("published version %s to %s: %zu game files, %zu updates, %.1f MiB; news %s (%zu articles)",
                std::string(options.version).c_str(), options.output_dir.string().c_str(), summary->game_files,
                summary->updates, static_cast<double>(summary->bytes) / (1024.0 * 1024.0), news, summary->articles);
    if (summary->stale_removed > 0) std::printf("; %zu files of the earlier publish removed", summary->stale_removed);
    if (summary->stale_block_indexes_removed > 0)
        std::printf("; %zu block indexes of the earlier publish removed", summary->stale_block_indexes_removed);
    std::printf("\n");
    if (summary->signature)
        std::printf("signed: serial %llu, expires %s\n", static_cast<unsigned long long>(summary->signature->serial),
                    ql::utc_text(summary->signature->expires).c_str());
    // A path in both trees is only a note: it goes to stderr and the exit status stays 0.
    for (auto const& path : summary->in_both_trees)
        std::fprintf(stderr,
                     "launcher-publish: note: %s is in both game-files and updates; clients holding the update "
                     "fetch both copies on every full check\n",
                     path.c_str());
    return 0;
}

// The order of the two paths matters: the private key's comes first, here as on the command line.
// Only the paths are printed, never key material.
int run_keygen(Arguments const& args) {
    auto made = ql::publish::generate_key_files(ql::utf8_path(args.positional[0]), ql::utf8_path(args.positional[1]));
    if (!made) return fail(made.error_text());
    std::printf("wrote private key %s (keep it offline) and public key %s\n", args.positional[0].c_str(),
                args.positional[1].c_str());
    return 0;
}

}  // namespace

int ql::publish::run_publisher(std::vector<std::string> const& arguments) {
    auto parsed = ql::publish::parse_arguments(arguments);
    // The complaint is looked at before anything else, because the run functions below rely on
    // arguments that passed the checks.
    if (!parsed.complaint.empty()) return usage(parsed.complaint);
    auto const& args = parsed.arguments;
    switch (args.mode) {
        case Arguments::Mode::Help:
            // Help that was asked for is a success and goes to stdout; usage() sends the same text
            // to stderr and returns 2.
            std::fputs(kUsage, stdout);
            return 0;
        case Arguments::Mode::Verify:
            return run_verify(args);
        case Arguments::Mode::Publish:
            return run_publish(args);
        case Arguments::Mode::Keygen:
            return run_keygen(args);
    }
    // Reached only if mode holds none of the listed values. The switch has no default, so a
    // compiler can warn when a new Mode is left unhandled.
    return 2;
}
