// launcher-publish: what it writes must read back through the launcher's own
// envelope and record readers, byte for byte and hash for hash; what it
// refuses must leave the output untouched. These run on every system; what
// only POSIX has (links, named pipes, modes, a killed child process) is in
// publish_posix_test.cpp.
#include "tools/publish/publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delta/block_index.h"
#include "records/records.h"
#include "server/envelope.h"
#include "tools/publish/atomic_file.h"
#include "tools/publish/command_line.h"
#include "tools/publish/envelope_seal.h"
#include "tools/publish/file_copy.h"
#include "tools/publish/main.h"
#include "tools/publish/news_source.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/signing_keys.h"
#include "tools/publish/verify.h"
#include "tools/publish_fixture.h"

namespace ql::publish {
namespace {

// ------------------------------------------------------------ command line

TEST(CommandLine, ReadsEachModeAndRefusesMisuse) {
    // A row holds the words after the program's name and the complaint they must lead to. The
    // complaint is compared as a whole text, so rewording a message in the parser means changing
    // its rows here too.
    struct Case {
        std::vector<std::string> words;
        char const* complaint;  // empty: usable
    } const cases[] = {
        {{"rel", "out", "--version", "1.4", "--key", "k"}, ""},
        {{"verify", "out", "--settings", "s.json", "--client", "install"}, ""},
        {{"rel", "--version", "1", "--help"}, ""},
        {{"rel", "out", "--version", "1.4", "--version", "1.5"}, "--version is given twice"},
        {{"verify", "out", "--key", "a", "--key", "b"}, "--key is given twice"},
        {{"rel", "out", "--version"}, "--version needs a value"},
        {{"rel", "out", "--version", "1", "--force"}, "unknown option --force"},
        {{"rel", "out", "--key", "k"}, "--version is required"},
        {{"rel", "--version", "1"}, "publishing takes RELEASE and OUTPUT"},
        {{"rel", "out", "--version", "1", "--client", "c"}, "--client is for verify, not publishing"},
        {{"verify", "out", "--news", "n"}, "--news is for publishing, not verify"},
        {{"verify", "out", "--version", "1"}, "--version is for publishing, not verify"},
        {{"verify"}, "verify takes OUTPUT, the key and optionally --client DIR"},
        {{}, "publishing takes RELEASE and OUTPUT"},
        {{"keygen", "private.pem", "public.pem"}, ""},
        {{"keygen", "private.pem"}, "keygen takes PRIVATE_PEM and PUBLIC_PEM"},
        {{"keygen", "a", "b", "--key", "k"}, "keygen takes PRIVATE_PEM and PUBLIC_PEM and no options"},
        {{"rel", "out", "--version", "1", "--signing-key", "p.pem", "--valid-days", "7"}, ""},
        {{"rel", "out", "--version", "1", "--valid-days", "7"}, "--valid-days needs --signing-key"},
        {{"rel", "out", "--version", "1", "--signing-key", "p", "--valid-days", "0"},
         "--valid-days must be a whole number from 1 to 3650"},
        {{"rel", "out", "--version", "1", "--signing-key", "p", "--valid-days", "-3"},
         "--valid-days must be a whole number from 1 to 3650"},
        {{"rel", "out", "--version", "1", "--signing-key", "p", "--valid-days", "3651"},
         "--valid-days must be a whole number from 1 to 3650"},
        {{"rel", "out", "--version", "1", "--public-key", "p"}, "--public-key is for verify, not publishing"},
        {{"verify", "out", "--public-key", "p.pub"}, ""},
        {{"verify", "out", "--signing-key", "p"}, "--signing-key is for publishing, not verify"},
        {{"rel", "out", "--version", "1", "--signing-key", "p", "--serial", "18446744073709551615"}, ""},
        {{"rel", "out", "--version", "1", "--serial", "9"}, "--serial needs --signing-key"},
        {{"verify", "out", "--serial", "9"}, "--serial is for publishing, not verify"},
        {{"keygen", "a", "b", "--serial", "9"}, "keygen takes PRIVATE_PEM and PUBLIC_PEM and no options"},
        {{"rel", "out", "--version", "1", "--signing-key", "p", "--serial"}, "--serial needs a value"},
    };
    for (auto const& c : cases) {
        // The rows have no names, so the joined words label a failure. The row without words gets
        // an empty label.
        std::string shown;
        for (auto const& word : c.words) shown += word + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(parse_arguments(c.words).complaint, c.complaint);
    }
    // The table above compares complaints only. From here on the parsed values themselves are
    // checked: the mode, the positional words in order, and options landing in their own fields.
    auto publish = parse_arguments({"rel", "out", "--version", "1.4", "--key", "k", "--news", "news"});
    EXPECT_EQ(publish.arguments.mode, Arguments::Mode::Publish);
    EXPECT_EQ(publish.arguments.positional, (std::vector<std::string>{"rel", "out"}));
    EXPECT_EQ(publish.arguments.version, "1.4");
    EXPECT_EQ(publish.arguments.news, "news");
    auto verify = parse_arguments({"verify", "out", "--settings", "s.json", "--client", "install"});
    EXPECT_EQ(verify.arguments.mode, Arguments::Mode::Verify);
    EXPECT_EQ(verify.arguments.positional, std::vector<std::string>{"out"});
    EXPECT_EQ(verify.arguments.client, "install");
    // With --help the missing OUTPUT is no longer a complaint: the same words without it are
    // refused in the table above.
    EXPECT_EQ(parse_arguments({"rel", "--version", "1", "--help"}).arguments.mode, Arguments::Mode::Help);
    // No --valid-days was among these words, so the field must hold the default and not zero,
    // which the table refuses as an explicit value.
    EXPECT_EQ(publish.arguments.valid_days_count, kDefaultValidDays);
    auto signed_publish = parse_arguments({"rel", "out", "--version", "1", "--signing-key", "p", "--valid-days", "7"});
    EXPECT_EQ(signed_publish.arguments.signing_key, "p");
    EXPECT_EQ(signed_publish.arguments.valid_days_count, 7u);
    EXPECT_EQ(parse_arguments({"keygen", "a", "b"}).arguments.mode, Arguments::Mode::Keygen);
    // A serial that was not given stays unset instead of becoming 0 or 1. Publishing needs that
    // difference: unset means the number after the last signed one, while a given number is used
    // as it stands.
    EXPECT_FALSE(signed_publish.arguments.serial_number.has_value());
}

// Only digits are accepted, without sign, blank, point, exponent or hex prefix. Leading zeros are
// harmless, so 007 reads as 7, but 00 is still zero and refused. The largest value is 2^64-1, and
// the number one above it must be refused rather than wrap round to 0.
TEST(CommandLine, ReadsTheSerialAsAWholeNumberFromOne) {
    struct Case {
        char const* text;
        std::optional<uint64_t> serial;  // unset: refused
    } const cases[] = {
        {"1", 1},
        {"42", 42},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"0", std::nullopt},
        {"00", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"seven", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_arguments({"rel", "out", "--version", "1", "--signing-key", "p", "--serial", c.text});
        // This asks whether the row expects a number at all, not whether the number is nonzero.
        if (c.serial) {
            EXPECT_EQ(parsed.complaint, "");
            EXPECT_EQ(parsed.arguments.serial_number, c.serial);
        } else {
            // One text answers each refused value in the table, whatever its fault. An empty word
            // counts as a value and gets this text as well, whereas --serial as the very last word
            // gets the complaint that it needs a value.
            EXPECT_EQ(parsed.complaint, "--serial must be a whole number from 1 to 18446744073709551615");
        }
    }
}

// ---------------------------------------------------------------- envelope

TEST(SealEnvelope, OpensWithTheLaunchersDecryptionForEveryPaddingLength) {
    // 0 and 16 get a whole block of padding, the others a partial one.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        SCOPED_TRACE(length);
        // The length doubles as the seed, so each round has its own bytes and a failing round can
        // be repeated exactly. Length 0 gives an empty plaintext, which must seal and open like
        // the others.
        std::string plaintext = pseudo_random_bytes(length, static_cast<unsigned>(length));
        auto sealed = seal_envelope(plaintext, kKey);
        ASSERT_TRUE(sealed.ok()) << sealed.error_text();
        // The envelope is a 16-byte initialisation vector followed by whole blocks, at least one
        // byte of which is padding. For 15 bytes that is 16 + 1 * 16 = 32, for 16 bytes 16 + 2 *
        // 16 = 48, and for 1000 bytes 16 + 63 * 16 = 1024.
        EXPECT_EQ(sealed->size(), 16 + (length / 16 + 1) * 16);
        auto opened = decrypt_envelope(*sealed, kKey);
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        EXPECT_EQ(*opened, plaintext);
    }
}

TEST(SealEnvelope, UsesAFreshInitialisationVectorEachTime) {
    // A set drops duplicates, so it reaches eight entries only if no two of the eight rounds
    // shared a vector.
    std::set<std::string> vectors;
    for (int i = 0; i < 8; ++i) {
        // Text and key are the same in each round, which leaves the vector as the one thing that
        // can differ.
        auto sealed = seal_envelope(R"({"version":"1.0.0"})", kKey);
        ASSERT_TRUE(sealed.ok());
        // The vector is stored in front of the ciphertext, as the first 16 bytes of the envelope.
        vectors.insert(sealed->substr(0, 16));
    }
    EXPECT_EQ(vectors.size(), 8u);
}

// The lengths are nothing at all and one byte to either side of 32. The key must be refused with
// its actual length in the text, neither padded nor cut to fit.
TEST(SealEnvelope, RefusesAKeyThatIsNot32Bytes) {
    struct Case {
        std::string key;
        char const* expected;
    } const cases[] = {
        {"", "content key must be 32 bytes, got 0"},
        {std::string(31, 'k'), "content key must be 32 bytes, got 31"},
        {std::string(33, 'k'), "content key must be 32 bytes, got 33"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key.size());
        auto sealed = seal_envelope("{}", c.key);
        ASSERT_FALSE(sealed.ok());
        EXPECT_EQ(sealed.error_text(), c.expected);
    }
}

TEST(SealEnvelope, AnotherKeyDoesNotOpenIt) {
    auto sealed = seal_envelope(R"({"version":"1.0.0"})", kKey);
    ASSERT_TRUE(sealed.ok());
    // This key has the right length, so it gets past the length check and the failure has to come
    // from the decryption or from what is read out of it.
    auto opened = decrypt_envelope(*sealed, std::string(32, 'x'));
    // Either the padding check or, rarely, the JSON reader rejects it.
    EXPECT_TRUE(!opened.ok() || !records::read_version_file(*opened).ok());
}

// ------------------------------------------------------------------- news

TEST(MarkdownArticle, ReadsFrontMatterAndBody) {
    // The text mixes both kinds of line end within one front matter, and the link's value has a
    // colon of its own. The second argument is the order to use when the front matter gives none;
    // here it is 3 and must lose to the 7 in the text.
    auto article = parse_markdown_article(
        "---\r\ntitle: Patch 1.4 is live\r\nbadge: Update\nlink: https://emberfall.example/n/14\n"
        "order: 7\n---\n\n# Ashen Coast\n\nOpens **today**.\n\n",
        3);
    ASSERT_TRUE(article.ok()) << article.error_text();
    EXPECT_EQ(article->title, "Patch 1.4 is live");
    EXPECT_EQ(article->badge, "Update");
    EXPECT_EQ(article->link, "https://emberfall.example/n/14");
    EXPECT_EQ(article->order, 7u);
    // The blank lines around the body are trimmed, while the one between heading and paragraph
    // stays because Markdown gives it a meaning.
    EXPECT_EQ(article->description, "# Ashen Coast\n\nOpens **today**.");
}

TEST(MarkdownArticle, DefaultsAndRefusals) {
    // Only the first colon of a line separates key from value, so the title keeps its own. There
    // is no order line either, which lets the fallback of 5 through.
    auto defaults = parse_markdown_article("---\ntitle: Hello: world\n---\nBody", 5);
    ASSERT_TRUE(defaults.ok()) << defaults.error_text();
    EXPECT_EQ(defaults->title, "Hello: world");
    EXPECT_EQ(defaults->order, 5u);
    EXPECT_EQ(defaults->badge, "");
    EXPECT_EQ(defaults->description, "Body");

    struct Case {
        char const* text;
        char const* expected;
    } const cases[] = {
        {"title: x\n---\n", "line 1: the front matter must start with ---"},
        {"---\ntitle: x\n", "the front matter has no closing ---"},
        {"---\nbadge: b\n---\n", "the front matter needs a title"},
        {"---\ntitle: x\nauthor: y\n---\n", "line 3: unknown key author (title, badge, link, order)"},
        {"---\ntitle: x\norder: -1\n---\n", "line 3: order must be a whole number from 0 to 4294967295"},
        {"---\ntitle: x\norder: 4294967296\n---\n", "line 3: order must be a whole number from 0 to 4294967295"},
        {"---\ntitle x\n---\n", "line 2: expected key: value"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto article = parse_markdown_article(c.text, 1);
        ASSERT_FALSE(article.ok());
        EXPECT_EQ(article.error_text(), c.expected);
    }
}

// News may come as a document with an articles member, as a bare list of articles, or as a folder
// of Markdown files. All three must end up as the same kind of record.
TEST(ReadNews, JsonDocumentBareListAndMarkdownFolder) {
    TempDir dir;
    auto document =
        dir.write("doc.json", R"({"articles":[{"badge":"","title":"A","link":"l","order":3,"description":"d"}]})");
    // The blank before the bracket means the reader has to skip white space before it can tell a
    // bare list from a document.
    auto bare = dir.write("bare.json", R"( [{"badge":"B","title":"T","link":"","order":1,"description":""}])");
    // The second file is written before the first, so the expected order can't come from the order
    // of creation.
    dir.write("md/02-second.md", "---\ntitle: Second\n---\nTwo");
    dir.write("md/01-first.md", "---\ntitle: First\norder: 9\n---\nOne");
    dir.write("md/notes.txt", "not an article");
    // The three bytes in front are the UTF-8 byte order mark. Unless the reader drops it, the
    // first line is not three dashes and the article is refused for its front matter.
    dir.write("md/03-saved-on-windows.md", "\xEF\xBB\xBF---\r\ntitle: Third\r\n---\r\nThree");
    auto marked = dir.write("marked.json", "\xEF\xBB\xBF{\"articles\":[]}");

    auto from_document = read_news(document);
    ASSERT_TRUE(from_document.ok()) << from_document.error_text();
    ASSERT_EQ(from_document->articles.size(), 1u);
    EXPECT_EQ(from_document->articles[0].order, 3u);

    auto from_bare = read_news(bare);
    ASSERT_TRUE(from_bare.ok()) << from_bare.error_text();
    ASSERT_EQ(from_bare->articles.size(), 1u);
    EXPECT_EQ(from_bare->articles[0].badge, "B");

    auto from_folder = read_news(dir.path() / "md");
    ASSERT_TRUE(from_folder.ok()) << from_folder.error_text();
    // Four files lie in the folder, but notes.txt is no article and is passed over without an
    // error.
    ASSERT_EQ(from_folder->articles.size(), 3u);
    EXPECT_EQ(from_folder->articles[2].title, "Third");
    EXPECT_EQ(from_folder->articles[2].description, "Three");
    auto from_marked = read_news(marked);
    EXPECT_TRUE(from_marked.ok()) << from_marked.error_text();
    // The articles stand in the order of the file names, not of their order values: the first
    // keeps its 9 and still comes before the second with 2.
    EXPECT_EQ(from_folder->articles[0].title, "First");
    EXPECT_EQ(from_folder->articles[0].order, 9u);
    EXPECT_EQ(from_folder->articles[1].title, "Second");
    EXPECT_EQ(from_folder->articles[1].order, 2u);  // its place among the files

    // An article without all of its members is refused, and the whole file with it. Only a part of
    // the error is compared, since the rest depends on the reader's own wording.
    auto broken = read_news(dir.write("broken.json", R"({"articles":[{"title":"no badge"}]})"));
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error_text().find("invalid news file"), std::string::npos) << broken.error_text();
    // Nothing was written under this name, so what fails here is reading a path that does not
    // exist.
    auto broken_markdown = read_news(dir.path() / "md-broken");
    EXPECT_FALSE(broken_markdown.ok());
}

// ------------------------------------------------------------ publishing

TEST(Publish, ListsEveryFileAsTheLauncherReadsIt) {
    Release release;
    // The version is given with blanks and a line feed around it, as text read from a file might
    // have. The published version must be the trimmed 1.4.0.
    auto summary = publish_release(release.options("  1.4.0\n"), nullptr);
    ASSERT_TRUE(summary.ok()) << summary.error_text();
    // The counts are per tree: of the seven files in the fixture five lie under game-files and two
    // under updates. The path data/world.pak is in both and counts in each; the summary names it
    // separately, without its tree.
    EXPECT_EQ(summary->game_files, 5u);
    EXPECT_EQ(summary->updates, 2u);
    EXPECT_EQ(summary->in_both_trees, std::vector<std::string>{"data/world.pak"});

    EXPECT_EQ(open_version(release.output), "1.4.0");
    auto list = open_list(release.output);

    struct Expected {
        char const* path;
        char const* name;
        char const* type;
    };
    // The entries are compared by position, so this table also fixes the list's order: by bytes,
    // which puts the capital R of README before the small letters. A name without an extension has
    // the type "file".
    std::vector<Expected> const game_files = {
        {"README", "README", "file"},           {"data/maps/Ashen Coast.map", "Ashen Coast.map", "map"},
        {"data/world.pak", "world.pak", "pak"}, {"empty.cfg", "empty.cfg", "cfg"},
        {"system/ef.exe", "ef.exe", "exe"},
    };
    // The type is the extension in small letters, so TXT becomes txt, while path and name keep the
    // case they have in the release.
    std::vector<Expected> const updates = {
        {"data/world.pak", "world.pak", "pak"},
        {"patch/notes.TXT", "notes.TXT", "txt"},
    };
    auto check = [&](std::vector<records::FileEntry> const& entries, std::vector<Expected> const& expected,
                     std::string const& source) {
        // The loop below indexes both vectors by the same number, so unequal sizes must stop here.
        // The assertion leaves only this lambda; the test then goes on to the other tree.
        ASSERT_EQ(entries.size(), expected.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            auto const& entry = entries[i];
            SCOPED_TRACE(source + "/" + entry.path);
            EXPECT_EQ(entry.path, expected[i].path);
            EXPECT_EQ(entry.name, expected[i].name);
            EXPECT_EQ(entry.file_type, expected[i].type);
            std::string original = read_all(release.input / source / u8_path(entry.path));
            // For empty.cfg this expects size 0 and the hash of no bytes, so an empty file gets a
            // full entry like any other.
            EXPECT_EQ(entry.size, original.size());
            EXPECT_EQ(entry.hash, reference_hash(original));
            // The served copy is the release's file, stamp included.
            fs::path served = release.output / source / u8_path(entry.path);
            EXPECT_EQ(read_all(served), original);
            // The listed time is compared with the served copy's, so it must have been set on the
            // copy and not merely noted from the release.
            EXPECT_EQ(entry.modified, format_modified(fs::last_write_time(served)));
            EXPECT_EQ(entry.modified.size(), 20u);
            EXPECT_EQ(entry.modified.back(), 'Z');
        }
    };
    check(list.game_files, game_files, "game-files");
    check(list.updates, updates, "updates");

    // No news given: an empty, readable news document.
    auto articles = records::read_articles_file(read_all(release.output / kArticlesDocument));
    // The news is read straight from the file's bytes. Unlike the version and the list it is not
    // sealed, so no key is involved.
    ASSERT_TRUE(articles.ok()) << articles.error_text();
    EXPECT_TRUE(articles->articles.empty());

    // Nothing left under a temporary name.
    for (auto const& entry : fs::recursive_directory_iterator(release.output))
        EXPECT_EQ(entry.path().string().find(kTemporarySuffix), std::string::npos) << entry.path();
}

TEST(Publish, RepublishingReplacesTheReleaseAndKeepsEarlierNews) {
    Release release;
    TempDir news;
    auto first_options = release.options("1.4.0");
    // This is the only publish in the test that is given news. The second one gives none, and the
    // article written here is what it has to keep.
    first_options.news = news.write("news.json", R"([{"badge":"","title":"Hi","link":"","order":1,"description":""}])");
    ASSERT_TRUE(publish_release(first_options, nullptr).ok());
    // Kept to show later that the second publish really wrote the version document again, although
    // its content is the same.
    auto first_version_bytes = read_all(release.output / kVersionDocument);
    // An interrupted earlier run may have left a temporary copy behind.
    std::ofstream(release.output / "game-files" / "data" / ".gone.bin.publish-tmp") << "half";

    // Removing the folder makes its one file stale in the output, while world.pak below only
    // changes its content. The two must be treated differently: the first is cleared away, the
    // second replaced in place.
    fs::remove_all(release.input / "game-files" / "data" / "maps");
    release.root.write("release/game-files/data/world.pak", "smaller now");
    auto second = publish_release(release.options("1.4.0"), nullptr);
    ASSERT_TRUE(second.ok()) << second.error_text();
    EXPECT_EQ(second->news, PublishSummary::News::KeptPrevious);
    EXPECT_EQ(second->articles, 1u);
    // The two are Ashen Coast.map and the temporary copy left above. The replaced world.pak does
    // not count, and neither does the folder data/maps, though it is gone as well once it is
    // empty.
    EXPECT_EQ(second->stale_removed, 2u);

    // Same version, fresh IV: the envelope differs, its content does not.
    EXPECT_NE(read_all(release.output / kVersionDocument), first_version_bytes);
    EXPECT_EQ(open_version(release.output), "1.4.0");
    auto list = open_list(release.output);
    // Five game files less the removed map leave README, data/world.pak, empty.cfg and
    // system/ef.exe, so world.pak is at index 1.
    ASSERT_EQ(list.game_files.size(), 4u);
    EXPECT_EQ(list.game_files[1].path, "data/world.pak");
    EXPECT_EQ(list.game_files[1].hash, reference_hash("smaller now"));
    EXPECT_FALSE(fs::exists(release.output / "game-files" / "data" / "maps"));
    EXPECT_FALSE(fs::exists(release.output / "game-files" / "data" / ".gone.bin.publish-tmp"));
    auto articles = records::read_articles_file(read_all(release.output / kArticlesDocument));
    ASSERT_TRUE(articles.ok());
    EXPECT_EQ(articles->articles.size(), 1u);
}

// The refusals of names and files any system can hold; those only POSIX can
// (links, named pipes, unreadable modes, names Windows cannot hold) are in
// publish_posix_test.cpp.
TEST(Publish, RefusesBeforeTouchingTheOutput) {
    // Each case gets a release of its own, and the helper takes its picture of the output after
    // the case has arranged it. Files a case puts into the output itself thus belong to the state
    // that must survive the refusal. The texts are parts of the error, not the whole of it.
    expect_refusals_before_touching_the_output({
        {"short key", [](Release&, PublishOptions& o) { o.content_key = "too short"; },
         "content key must be 32 bytes, got 9"},
        {"blank version", [](Release&, PublishOptions& o) { o.version = " \n\t"; }, "the version text is blank"},
        {"output inside the release",
         [](Release& r, PublishOptions& o) { o.output_dir = r.input / "game-files" / "out"; },
         "it lies inside the release folder"},
        {"output is the release", [](Release& r, PublishOptions& o) { o.output_dir = r.input; },
         "it lies inside the release folder"},
        {"output holds the release", [](Release& r, PublishOptions& o) { o.output_dir = r.root.path(); },
         "it holds the release folder"},
        {"output with unrelated files",
         [](Release& r, PublishOptions&) { r.root.write("www/launcher-files/index.html", "mine"); },
         "it is not empty and holds no earlier publish"},
        {"output with only block indexes",
         [](Release& r, PublishOptions&) {
             // A block-index folder alone does not mark an output as an earlier publish. Were it
             // enough, publishing would go on to clear files from a folder that may belong to
             // something else.
             r.root.write("www/launcher-files/block-index/game-files/data/world.pak", "an index");
         },
         "it is not empty and holds no earlier publish"},
        {"no game files", [](Release& r, PublishOptions&) { fs::remove_all(r.input / "game-files"); },
         "has no game-files folder"},
        {"a fragment mark in a name",
         [](Release& r, PublishOptions&) { r.root.write("release/updates/notes#1.txt", "x"); },
         "refusing updates/notes#1.txt: a \"#\", \"?\" or \"%\" in a name changes the address"},
        {"an escape in a name", [](Release& r, PublishOptions&) { r.root.write("release/game-files/100%41.txt", "x"); },
         "refusing game-files/100%41.txt: a \"#\", \"?\" or \"%\" in a name changes the address"},
        {"an escape in a folder's name",
         [](Release& r, PublishOptions&) { r.root.write(u8_path("release/game-files/größe%20/a.txt"), "x"); },
         "refusing game-files/größe%20: a \"#\", \"?\" or \"%\" in a name changes the address"},
        {"broken news", [](Release& r, PublishOptions& o) { o.news = r.root.write("news.json", "{\"articles\":[1]}"); },
         "invalid news file"},
    });
}

// Several of these names lie just beside a refused one: console.txt only begins like the device
// CON, com10 has a digit too many for a device, and .hidden has its dot in front and not at the
// end. A check that matched by prefix would refuse them wrongly.
TEST(Publish, NamesAClientReceivesFaithfullyAreAccepted) {
    // Blanks inside a name, non-ASCII letters and the punctuation an address
    // carries unchanged (or escapes and the server unescapes) all arrive.
    for (char const* name : {"Ashen Coast.map", "café.pak", "a.b.c", ".hidden", "console.txt", "com10", "lpt0",
                             "x+y=z;(1),[2]{3}~'!@$&^`.dat", "\xE2\x82\xAC"}) {
        SCOPED_TRACE(name);
        // The check returns the complaint about a name, so no value means that the name is
        // acceptable.
        EXPECT_EQ(client_name_problem(name), std::nullopt);
    }
    // The check alone proves little about the rest of the way, so one such name, in a folder with
    // a blank, also goes through a whole publish and back out of the sealed list.
    Release release;
    release.root.write(u8_path("release/updates/Cinder Marsh/x+y=z;(1)~café.dat"), "accepted");
    ASSERT_TRUE(publish_release(release.options(), nullptr).ok());
    auto list = open_list(release.output);
    ASSERT_EQ(list.updates.size(), 3u);
    // The capital C sorts before data and patch, which puts the new entry first.
    EXPECT_EQ(list.updates[0].path, "Cinder Marsh/x+y=z;(1)~café.dat");
}

// Names beyond ASCII go into the list as UTF-8 whatever the system's own form
// (UTF-16 on Windows), and verify finds each file again by its listed name,
// in the published folder and in a client folder.
TEST(Publish, NamesBeyondAsciiArePublishedAndVerified) {
    // Joins the problems to one text, so that a failure shows all of them and not just the first.
    auto all_problems = [](std::vector<std::string> const& problems) {
        std::string lines;
        for (auto const& problem : problems) lines += problem + "\n";
        return lines;
    };
    Release release;
    struct Named {
        char const* path;  // UTF-8, below the release
        char const* listed;
        char const* name;
    } const named[] = {
        {"game-files/Ashen Coast/größe.pak", "Ashen Coast/größe.pak", "größe.pak"},
        {"game-files/Ashen Coast/灰の海岸.map", "Ashen Coast/灰の海岸.map", "灰の海岸.map"},
        {"updates/Ärger/café €.txt", "Ärger/café €.txt", "café €.txt"},
    };
    // Each file holds its own listed name as content. The bytes therefore differ from file to
    // file, and the hash and content checks below catch two names being mixed up.
    for (auto const& n : named) release.root.write(fs::path("release") / u8_path(n.path), n.listed);
    auto summary = publish_release(release.options(), nullptr);
    ASSERT_TRUE(summary.ok()) << summary.error_text();
    EXPECT_EQ(summary->game_files, 7u);
    EXPECT_EQ(summary->updates, 3u);

    auto list = open_list(release.output);
    for (auto const& n : named) {
        SCOPED_TRACE(n.path);
        std::string_view const path = n.path;
        // The listed path does not say which tree it is in, so the tree is taken from the start of
        // the release path.
        bool const is_update = path.starts_with("updates/");
        auto const& entries = is_update ? list.updates : list.game_files;
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](records::FileEntry const& entry) { return entry.path == n.listed; });
        // The iterator is used in the next lines, so a missing entry has to end the test here.
        ASSERT_NE(found, entries.end());
        EXPECT_EQ(found->name, n.name);
        EXPECT_EQ(found->hash, reference_hash(n.listed));
        EXPECT_EQ(read_all(release.output / u8_path(n.path)), n.listed);
    }

    VerifyOptions verify;
    verify.published_dir = release.output;
    verify.content_key = kKey;
    auto report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    // Seven files of the fixture and three named ones. The published folder keeps the trees apart,
    // so both copies of data/world.pak are checked.
    EXPECT_EQ(report->files_checked, 10u);
    EXPECT_TRUE(report->problems.empty()) << all_problems(report->problems);

    // A client folder holding every file but one of the non-ASCII names.
    TempDir client;
    for (auto const& [path, bytes] : release.files) {
        if (path == "game-files/data/world.pak") continue;  // replaced by the update
        // A client has both trees merged in one folder, so the tree's name is cut off:
        // game-files/system/ef.exe becomes system/ef.exe.
        client.write(u8_path(path.substr(path.find('/') + 1)), bytes);
    }
    for (auto const& n : named)
        if (std::string_view(n.listed) != "Ashen Coast/灰の海岸.map") client.write(u8_path(n.listed), n.listed);
    // The same options are used again with only the client folder added; the check then goes to
    // the client's files, with the published list as the measure.
    verify.client_dir = client.path();
    report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    ASSERT_EQ(report->problems.size(), 1u) << all_problems(report->problems);
    // The problem names the tree although the client folder has none, because the text is made
    // from the list's entry.
    EXPECT_EQ(report->problems[0], "game-files/Ashen Coast/灰の海岸.map: missing");
}

// A file whose path, in the release and in the output, is far longer than
// the 260 characters Windows allows a plain path (the standard library's
// folder iterator there lists some other folder past it): published, verified,
// and cleared away again when the next release no longer has it.
TEST(Publish, PathsPastTheClassicWindowsLimitArePublishedVerifiedAndCleared) {
    Release release;
    // The two folder names and the slash between them make 201 characters; a slash, 90 letters and
    // .pak bring the listed path to 296. That is past 260 before the temporary folder is even
    // added, yet each single name stays well below the usual limit of 255.
    std::string const folder = std::string(100, 'f') + "/" + std::string(100, 'g');
    std::string const listed = folder + "/" + std::string(90, 'n') + ".pak";
    fs::path const input = release.input / "game-files" / u8_path(listed);
    // Guards the test itself: should the names above ever be shortened, it would still pass but no
    // longer test a long path.
    ASSERT_GT(input.native().size(), 260u);
    release.root.write(fs::path("release") / "game-files" / u8_path(listed), "deep");
    // An earlier publish's leftover that deep, which the next one removes.
    release.root.write(fs::path("www/launcher-files/game-files") / u8_path(folder) / "stale.pak", "old");
    // The news document marks the output as an earlier publish. Without it, the output would hold
    // only a file the publisher does not know, and publishing into it would be refused instead of
    // clearing stale.pak.
    release.root.write(fs::path("www/launcher-files") / kArticlesDocument, R"({"articles":[]})");

    auto summary = publish_release(release.options(), nullptr);
    ASSERT_TRUE(summary.ok()) << summary.error_text();
    EXPECT_EQ(summary->game_files, 6u);
    // Only stale.pak: the folders around it stay, since the new file goes into the same ones.
    EXPECT_EQ(summary->stale_removed, 1u);
    auto list = open_list(release.output);
    auto found = std::find_if(list.game_files.begin(), list.game_files.end(),
                              [&](records::FileEntry const& entry) { return entry.path == listed; });
    ASSERT_NE(found, list.game_files.end());
    EXPECT_EQ(found->hash, reference_hash("deep"));
    EXPECT_EQ(found->size, 4u);
    EXPECT_EQ(found->name, std::string(90, 'n') + ".pak");
    // Compared with the release's own file this time, which shows that the stamp is carried over
    // from there.
    EXPECT_EQ(found->modified, format_modified(fs::last_write_time(input)));
    EXPECT_FALSE(fs::exists(release.output / "game-files" / u8_path(folder) / "stale.pak"));

    VerifyOptions verify;
    verify.published_dir = release.output;
    verify.content_key = kKey;
    auto report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    EXPECT_EQ(report->files_checked, 8u);
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();

    // The next release has a file where the deep folders were: they go, with
    // the file in them.
    // Moved aside whole by its short name.
    fs::rename(release.input / "game-files" / std::string(100, 'f'), release.root.path() / "set-aside");
    // The new file has the name of the outer folder, so the old folder must be gone from the
    // output before the file can take its place.
    release.root.write(fs::path("release") / "game-files" / std::string(100, 'f'), "now a file");
    auto second = publish_release(release.options(), nullptr);
    ASSERT_TRUE(second.ok()) << second.error_text();
    // The deep file and the two folders around it make three. These folders stand where a file has
    // to go and are counted, unlike a folder that is merely left empty, as data/maps is in the
    // republishing test above.
    EXPECT_EQ(second->stale_removed, 3u);
    EXPECT_EQ(read_all(release.output / "game-files" / std::string(100, 'f')), "now a file");
    report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    // One deep file went and one plain file came, so it is still six game files and two updates.
    EXPECT_EQ(report->files_checked, 8u);
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();
}

TEST(Publish, ProgressMovesDuringALargeFile) {
    // The shared release is not used here, since the progress text is compared with exact totals:
    // one file and 65.0 MiB. There is no updates folder either, and publishing must accept that.
    TempDir root;
    root.write("release/game-files/world.pak", "");
    // The file is grown to 65 * 1048576 = 68157440 bytes without writing them; the new part reads
    // as zeros.
    fs::resize_file(root.path() / "release/game-files/world.pak", 65u << 20);  // more than one copy slice
    PublishOptions options;
    options.release_dir = root.path() / "release";
    options.output_dir = root.path() / "out";
    options.version = "1.0";
    options.content_key = kKey;
    // The progress goes to a file of its own, read back afterwards.
    auto const progress_file = root.path() / "progress.txt";
    // Opened in binary mode, so that a line ends with a bare line feed on Windows too and the
    // search for the first line works alike on both systems.
    std::FILE* progress = std::fopen(progress_file.string().c_str(), "wb");
    ASSERT_NE(progress, nullptr);
    auto summary = publish_release(options, progress);
    // Closing writes out what the stream still buffers, so it has to come before the file is read.
    // It also comes before the first assertion on the result, which would otherwise leave the
    // stream open on a failure.
    std::fclose(progress);
    std::string const lines = read_all(progress_file);
    ASSERT_TRUE(summary.ok()) << summary.error_text();
    // The first line comes while the only file is still being copied.
    auto first = lines.substr(0, lines.find('\n'));
    // Searching backwards from position 0 can match only at the very start, so comparing with 0
    // asks whether the line starts with this text.
    EXPECT_EQ(first.rfind("copying and hashing 0/1 files, ", 0), 0u) << lines;
    // The total with its slash is nine characters long, so finding it nine from the end means that
    // the line ends with it.
    EXPECT_EQ(first.find("/65.0 MiB"), first.size() - 9) << lines;
    // The amount copied so far must be less than the total, or the line would have come only after
    // the copy was done.
    EXPECT_EQ(first.find("65.0/65.0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("copying and hashing 1/1 files, 65.0/65.0 MiB in "), std::string::npos) << lines;
}

// ------------------------------------------------------------------ verify

TEST(Verify, APublishedFolderMatchesItself) {
    Release release;
    ASSERT_TRUE(publish_release(release.options("2.0"), nullptr).ok());
    VerifyOptions options;
    options.published_dir = release.output;
    options.content_key = kKey;
    auto report = verify_published(options, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    EXPECT_EQ(report->version, "2.0");
    EXPECT_EQ(report->files_checked, 7u);
    // The message after the arrows is evaluated only when the expectation fails, that is when
    // there is a first problem to show. An empty list is never asked for its front.
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();
}

TEST(Verify, FindsEachDamagedFile) {
    Release release;
    ASSERT_TRUE(publish_release(release.options(), nullptr).ok());
    auto served = release.output;
    // One damage per file: a flipped byte, a removal, an extra byte, a folder in its place.
    {
        auto bytes = read_all(served / "game-files/data/world.pak");
        // The position, 204800, lies well inside the 307207 bytes of the file. Flipping bits with
        // a nonzero mask is certain to change the byte and leaves the size alone, so only the hash
        // can give it away.
        bytes[200 * 1024] ^= 0x5a;
        std::ofstream(served / "game-files/data/world.pak", std::ios::binary) << bytes;
    }
    fs::remove(served / "game-files/system/ef.exe");
    std::ofstream(served / "updates/patch/notes.TXT", std::ios::app) << "!";
    fs::remove(served / "game-files/empty.cfg");
    // Something still exists under the listed name, but a folder is not the file, so it must be
    // reported as missing and not fail the whole check.
    fs::create_directory(served / "game-files/empty.cfg");

    VerifyOptions options;
    options.published_dir = served;
    options.content_key = kKey;
    auto report = verify_published(options, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    // The published folder holds four damaged files, and the check goes on past each of them. The
    // problems come in the order of the list, game files first and updates after, not in the order
    // of the damage.
    ASSERT_EQ(report->problems.size(), 4u);
    EXPECT_EQ(report->problems[0].rfind("game-files/data/world.pak: hash ", 0), 0u) << report->problems[0];
    EXPECT_EQ(report->problems[1], "game-files/empty.cfg: missing");
    EXPECT_EQ(report->problems[2], "game-files/system/ef.exe: missing");
    EXPECT_EQ(report->problems[3].rfind("updates/patch/notes.TXT: hash ", 0), 0u) << report->problems[3];
}

TEST(Verify, ChecksAClientFolderWithUpdatesWinning) {
    Release release;
    ASSERT_TRUE(publish_release(release.options(), nullptr).ok());
    TempDir client;
    for (auto const& [path, bytes] : release.files) {
        auto relative = path.substr(path.find('/') + 1);
        if (path.starts_with("game-files/") && relative == "data/world.pak") continue;  // replaced by the update
        client.write(relative, bytes);
    }
    // Position 5 in the fixture's files is the update's world.pak and position 1 the base game's.
    // Inserting a file before them shifts both numbers here and below.
    client.write("data/world.pak", release.files[5].second);

    VerifyOptions options;
    options.published_dir = release.output;
    options.content_key = kKey;
    options.client_dir = client.path();
    auto report = verify_published(options, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    // The list has seven entries, but two share the path data/world.pak. In a client folder only
    // the update's counts, which leaves six.
    EXPECT_EQ(report->files_checked, 6u);
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();

    client.write("data/world.pak", release.files[1].second);  // the base game's copy
    report = verify_published(options, nullptr);
    ASSERT_TRUE(report.ok());
    ASSERT_EQ(report->problems.size(), 1u);
    // The base game's copy is a genuine file of the release, yet wrong in this place. The problem
    // names the entry of updates, since that is the one the client must hold.
    EXPECT_EQ(report->problems[0].rfind("updates/data/world.pak: hash ", 0), 0u) << report->problems[0];
}

TEST(Verify, DocumentsThatDoNotOpenAreErrors) {
    Release release;
    ASSERT_TRUE(publish_release(release.options(), nullptr).ok());
    VerifyOptions options;
    options.published_dir = release.output;
    // Long enough to pass for a key, so the failure comes from opening the first document, and its
    // name leads the error. Documents that do not open are an error of the whole check and not an
    // entry among the problems.
    options.content_key = std::string(32, 'w');
    auto wrong_key = verify_published(options, nullptr);
    ASSERT_FALSE(wrong_key.ok());
    EXPECT_EQ(wrong_key.error_text().rfind("version.xq: ", 0), 0u) << wrong_key.error_text();

    // The first 26 characters of the right key. The error names no document this time, as the
    // key's length is at fault and not a file.
    options.content_key = "HollowCrestPatchCipherSeed";
    auto short_key = verify_published(options, nullptr);
    ASSERT_FALSE(short_key.ok());
    EXPECT_EQ(short_key.error_text(), "content key must be 32 bytes, got 26");

    options.content_key = kKey;
    // Five bytes are fewer than the vector alone needs. The version document is still whole and
    // opens, so the error is the list's.
    ASSERT_TRUE(write_file_atomically(release.output / kListDocument, "short").ok());
    auto short_list = verify_published(options, nullptr);
    ASSERT_FALSE(short_list.ok());
    EXPECT_EQ(short_list.error_text(), "listfile.qx: Ciphertext too short");
}

// ---------------------------------------------------------- block indexes

// The index of `bytes` as the publisher must have built it.
std::string expected_block_index(std::string_view bytes) {
    // Builds the index a second time from the bytes alone, in a single update, as a measure for
    // the one the publisher wrote.
    delta::BlockIndexBuilder builder;
    builder.update(bytes);
    return delta::write_block_index(builder.finish());
}

fs::path block_index_path(fs::path const& output, std::string_view source, std::string_view path) {
    // An index has the same path and name as its file, below a folder of its own and then the
    // tree: the one for game-files/data/world.pak is block-index/game-files/data/world.pak.
    return output / delta::kBlockIndexFolder / std::string(source) / u8_path(path);
}

// Every file below `folder`, as generic relative paths.
std::set<std::string> files_below(fs::path const& folder) {
    std::set<std::string> files;
    std::error_code ec;
    // A folder that is not there gives an empty set and not an exception, so a test may ask about
    // a folder that publishing could have removed.
    if (!fs::exists(folder, ec)) return files;
    // Folders are left out of the set. An empty one left behind would not show here, which is why
    // the tests ask for such folders separately.
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.insert(generic_text(fs::relative(entry.path(), folder)));
    return files;
}

TEST(BlockIndexes, LargeFilesGetOneWithItsDigestInTheList) {
    // Indexes do not depend on signing, so the same expectations must hold in both rounds. The key
    // pair is made in both but used only in the signed one.
    for (bool const signed_release : {false, true}) {
        SCOPED_TRACE(signed_release ? "signed" : "unsigned");
        Release release;
        // Either side of the size that gets an index.
        release.root.write("release/updates/at-the-minimum.bin", pseudo_random_bytes(delta::kIndexedFileMinSize, 7));
        release.root.write("release/updates/just-below.bin", pseudo_random_bytes(delta::kIndexedFileMinSize - 1, 8));
        SigningKeys keys;
        auto options = release.options();
        if (signed_release) options.signing_key = keys.private_pem;
        auto summary = publish_release(options, nullptr);
        ASSERT_TRUE(summary.ok()) << summary.error_text();

        auto list = open_list(release.output);
        std::set<std::string> indexed;
        for (auto const& [source, entries] : {std::pair{"game-files", &list.game_files}, {"updates", &list.updates}})
            for (auto const& entry : *entries) {
                SCOPED_TRACE(entry.path);
                fs::path const index_path = block_index_path(release.output, source, entry.path);
                // The limit itself still gets an index and one byte less does not. For a small
                // file both halves must be absent: a digest without an index would send readers to
                // a missing file, an index without a digest would be one the list does not know.
                if (entry.size < delta::kIndexedFileMinSize) {
                    EXPECT_FALSE(entry.block_index_sha256.has_value());
                    EXPECT_FALSE(fs::exists(index_path));
                    continue;
                }
                indexed.insert(std::string(source) + "/" + entry.path);
                ASSERT_TRUE(entry.block_index_sha256.has_value());
                std::string const index = read_all(index_path);
                // The digest in the list is that of the index file's bytes, not of the file the
                // index describes.
                EXPECT_EQ(*entry.block_index_sha256, reference_sha256(index));
                auto read = delta::read_block_index(index, entry.size);
                ASSERT_TRUE(read.ok()) << read.error_text();
                EXPECT_EQ(read->block_size, delta::kDefaultBlockSize);
                // Built from the release's bytes, independently of the publisher.
                EXPECT_EQ(index, expected_block_index(read_all(release.input / source / u8_path(entry.path))));
            }
        // The same set is expected from the list and from the disk, so there is neither a listed
        // index without a file nor a file that nothing lists. Of the two world.pak files only the
        // game's, with 307207 bytes, is large enough; the update's has 1000.
        EXPECT_EQ(indexed, (std::set<std::string>{"game-files/data/world.pak", "updates/at-the-minimum.bin"}));
        EXPECT_EQ(files_below(release.output / delta::kBlockIndexFolder),
                  (std::set<std::string>{"game-files/data/world.pak", "updates/at-the-minimum.bin"}));

        VerifyOptions verify;
        verify.published_dir = release.output;
        verify.content_key = kKey;
        if (signed_release) verify.public_key = keys.public_pem;
        auto report = verify_published(verify, nullptr);
        ASSERT_TRUE(report.ok()) << report.error_text();
        EXPECT_TRUE(report->problems.empty()) << report->problems.front();
    }
}

TEST(BlockIndexes, ARepublishRemovesTheStaleOnes) {
    Release release;
    release.root.write("release/game-files/data/big.bin", pseudo_random_bytes(600 * 1024, 9));
    ASSERT_TRUE(publish_release(release.options("1.0"), nullptr).ok());
    fs::path const indexes = release.output / delta::kBlockIndexFolder;
    // The starting point must be exactly these two, or the count of removed indexes further down
    // would mean nothing.
    ASSERT_EQ(files_below(indexes), (std::set<std::string>{"game-files/data/big.bin", "game-files/data/world.pak"}));
    // An interrupted run's temporary and an index nothing lists any more.
    release.root.write("www/launcher-files/block-index/game-files/data/.big.bin.publish-tmp", "half");
    release.root.write("www/launcher-files/block-index/updates/gone/old.bin", "an old index");

    // world.pak shrinks below the size, big.bin is gone, another grows.
    release.root.write("release/game-files/data/world.pak", "smaller now");
    fs::remove(release.input / "game-files" / "data" / "big.bin");
    release.root.write("release/updates/patch/notes.TXT", pseudo_random_bytes(300 * 1024, 10));
    auto second = publish_release(release.options("1.1"), nullptr);
    ASSERT_TRUE(second.ok()) << second.error_text();
    // The four are the index of the removed big.bin, that of world.pak, which has become too
    // small, the temporary and old.bin.
    EXPECT_EQ(second->stale_block_indexes_removed, 4u);
    EXPECT_EQ(second->stale_removed, 1u);  // big.bin itself
    EXPECT_EQ(files_below(indexes), std::set<std::string>{"updates/patch/notes.TXT"});
    // Folders emptied by the clearing go as well, up to a whole tree: the indexes of game-files
    // have none left, while those of updates stay for notes.TXT.
    EXPECT_FALSE(fs::exists(indexes / "updates" / "gone"));
    EXPECT_FALSE(fs::exists(indexes / "game-files"));
    // The digests must go from the list together with the indexes, or the list would point to
    // files that are no longer there.
    for (auto const& entry : open_list(release.output).game_files)
        EXPECT_FALSE(entry.block_index_sha256.has_value()) << entry.path;

    // Nothing large left: the folder goes too.
    release.root.write("release/updates/patch/notes.TXT", "patch notes");
    auto third = publish_release(release.options("1.2"), nullptr);
    ASSERT_TRUE(third.ok()) << third.error_text();
    EXPECT_EQ(third->stale_block_indexes_removed, 1u);
    EXPECT_FALSE(fs::exists(indexes));
}

// Each kind of damage on a fresh publish; where the list must agree with the
// damaged index to reach the later checks, the list is sealed again.
TEST(Verify, FindsEachDamagedOrMissingBlockIndex) {
    std::string const shown = "game-files/data/world.pak: ";
    struct Case {
        char const* name;
        // Damages the index in place. A case that also changes the digest it is handed asks the
        // loop below to put the new digest into the list.
        std::function<void(fs::path const& index, std::string& listed_digest)> damage;
        char const* expected;  // the problem's start after the file's name
    };
    Case const cases[] = {
        {"missing", [](fs::path const& index, std::string&) { fs::remove(index); }, "block index missing"},
        {"a folder in its place",
         [](fs::path const& index, std::string&) {
             // The file must go first, as a folder cannot be made under a name in use. The folder
             // has something inside, so it is not an empty one either.
             fs::remove(index);
             fs::create_directories(index / "inside");
         },
         "block index missing"},
        {"a changed byte",
         [](fs::path const& index, std::string&) {
             auto bytes = read_all(index);
             // One flipped bit leaves the length alone, and the list keeps the old digest, so the
             // comparison of the two digests is what must find it.
             bytes[30] ^= 0x01;
             std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
         },
         "block index sha256 "},
        {"truncated, and the list agrees",
         [](fs::path const& index, std::string& listed) {
             auto bytes = read_all(index);
             bytes.resize(bytes.size() - 12);
             std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
             // With the digest made to match the cut index, the digest check passes and the reader
             // of the index has to find the fault itself.
             listed = reference_sha256(bytes);
         },
         "malformed block index: truncated: "},
        {"well formed but of other bytes, and the list agrees",
         [](fs::path const& index, std::string& listed) {
             // The other bytes have the same length as world.pak but another seed, 99 instead of
             // 1. The index is thus well formed for the file's size and agrees with the list, and
             // only a comparison with the file's content can tell it apart.
             auto const other = expected_block_index(pseudo_random_bytes(300 * 1024 + 7, 99));
             std::ofstream(index, std::ios::binary | std::ios::trunc) << other;
             listed = reference_sha256(other);
         },
         "block index does not match the file"},
        {"longer than any index of the file",
         [](fs::path const& index, std::string&) {
             // The digest is wrong here too, but the expected text speaks of the length. An index
             // of impossible length must be turned away for that, before its digest matters.
             std::ofstream(index, std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
         },
         "block index: longer than "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        ASSERT_TRUE(publish_release(release.options(), nullptr).ok());
        auto list = open_list(release.output);
        auto world = std::find_if(list.game_files.begin(), list.game_files.end(),
                                  [](auto const& entry) { return entry.path == "data/world.pak"; });
        ASSERT_NE(world, list.game_files.end());
        std::string listed = *world->block_index_sha256;
        std::string const before = listed;
        c.damage(block_index_path(release.output, "game-files", "data/world.pak"), listed);
        // Only the cases that touched the digest need a new list. The release is unsigned, so a
        // list sealed again is not held against a signature.
        if (listed != before) {
            world->block_index_sha256 = listed;
            auto sealed = seal_envelope(records::write(list), kKey);
            ASSERT_TRUE(sealed.ok());
            ASSERT_TRUE(write_file_atomically(release.output / kListDocument, *sealed).ok());
        }

        VerifyOptions options;
        options.published_dir = release.output;
        options.content_key = kKey;
        auto report = verify_published(options, nullptr);
        ASSERT_TRUE(report.ok()) << report.error_text();
        // The served world.pak is intact, so its index must be the only thing reported.
        ASSERT_EQ(report->problems.size(), 1u);
        EXPECT_EQ(report->problems[0].rfind(shown + c.expected, 0), 0u) << report->problems[0];
    }
}

// Across file systems, the modes of the copy and the system's error text:
// publish_posix_test.cpp.
TEST(FileCopy, CopiesEveryByteAndReportsThem) {
    TempDir here;
    // No bytes, one byte, and three more than 1 MiB, so that the last piece of the copy cannot
    // fill a buffer whose size is a power of two.
    for (size_t size : {size_t{0}, size_t{1}, size_t{(1u << 20) + 3}}) {
        SCOPED_TRACE(size);
        std::string bytes = pseudo_random_bytes(size, static_cast<unsigned>(size));
        auto source = here.write("source", bytes);
        // The target already exists and is longer than the first two copies. If it were not cut to
        // length, the old text would show behind the new bytes.
        auto target = here.write("copy", "an older, longer content than some of the copies");
        uint64_t reported = 0;
        // The callback is told the bytes of each step and not a running total, so the test adds
        // them up. For the empty file the sum must stay 0.
        auto copied = copy_file_contents(source, target, [&](uint64_t n) { reported += n; });
        ASSERT_TRUE(copied.ok()) << copied.error_text();
        EXPECT_EQ(read_all(target), bytes);
        EXPECT_EQ(reported, size);
    }
    auto missing = copy_file_contents(here.path() / "none", here.path() / "copy", [](uint64_t) {});
    ASSERT_FALSE(missing.ok());
    // What follows the colon is the system's own text and differs between systems, so only the
    // start is compared.
    EXPECT_TRUE(missing.error_text().starts_with("cannot copy " + (here.path() / "none").string() + ": "))
        << missing.error_text();
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    // The old content is far longer than the new three bytes, so writing over it in place without
    // cutting it would be noticed.
    auto target = dir.write("doc.qx", std::string(10000, 'a'));
    ASSERT_TRUE(write_file_atomically(target, "new").ok());
    EXPECT_EQ(dir.read("doc.qx"), "new");
    EXPECT_FALSE(fs::exists(temporary_sibling(target)));
    // The parent folder does not exist and is not created on the way: the write fails instead.
    auto missing_folder = write_file_atomically(dir.path() / "no" / "doc.qx", "x");
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error_text().rfind("cannot write ", 0), 0u);
}

// ------------------------------------------------------------ signing

// The files' modes: publish_posix_test.cpp.
TEST(SigningKeys, WritesAPairOnce) {
    SigningKeys keys;
    auto signer = read_private_key(keys.private_pem);
    auto verifier = read_public_key(keys.public_pem);
    ASSERT_TRUE(signer.ok()) << signer.error_text();
    ASSERT_TRUE(verifier.ok()) << verifier.error_text();
    // The id can be had from either half of the pair, which ties the two files together without
    // signing anything.
    EXPECT_EQ(signer->id(), verifier->id());

    // Neither file is ever overwritten, and a refusal writes nothing.
    std::string const private_before = read_all(keys.private_pem);
    // A path where nothing exists yet. The cases use it for the half that would be writable, to
    // see whether it gets written although the other half is refused.
    fs::path const fresh = keys.dir.path() / "fresh.pem";
    struct Case {
        fs::path private_pem, public_pem;
        std::string expected;
    } const cases[] = {
        {keys.private_pem, fresh, "refusing to overwrite " + keys.private_pem.string()},
        {fresh, keys.public_pem, "refusing to overwrite " + keys.public_pem.string()},
        {fresh, fresh, "the private and the public key need two different files"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        auto made = generate_key_files(c.private_pem, c.public_pem);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error_text(), c.expected);
        // In the second case the private key could have been written before the public path turned
        // out to be taken. That it was not means both paths are checked before either file is
        // made.
        EXPECT_FALSE(fs::exists(fresh));
    }
    EXPECT_EQ(read_all(keys.private_pem), private_before);
}

TEST(SignedPublish, SignsBothDocumentsAndEveryFileAndTheSerialGrows) {
    Release release;
    SigningKeys keys;
    auto options = release.options("1.0");
    options.signing_key = keys.private_pem;
    options.valid_days = 7;
    // Taken before publishing, so that the expiry can be held between two bounds without knowing
    // the moment of signing.
    auto const before = std::chrono::system_clock::now();
    auto first = publish_release(options, nullptr);
    ASSERT_TRUE(first.ok()) << first.error_text();
    ASSERT_TRUE(first->signature.has_value());
    EXPECT_EQ(first->signature->serial, 1u);
    auto const expires = first->signature->expires;
    // The lower bound is cut to whole seconds to allow for an expiry without fractions. If
    // publishing starts at second 10.7, an expiry of second 10 plus seven days is right, yet it
    // would lie below the uncut bound.
    EXPECT_GE(expires, std::chrono::floor<std::chrono::seconds>(before + std::chrono::days(7)));
    EXPECT_LE(expires, std::chrono::system_clock::now() + std::chrono::days(7));

    // The launcher's own verification accepts release.sig over the bytes served.
    auto key = read_public_key(keys.public_pem);
    ASSERT_TRUE(key.ok());
    auto statement = verify_release_signature(read_all(release.output / kReleaseSignatureDocument), *key);
    ASSERT_TRUE(statement.ok()) << statement.error_text();
    // The signature covers the sealed files as they are served, not the text inside them. Sealing
    // the same text again changes the bytes and so no longer fits the signature.
    EXPECT_EQ(statement->version_sha256, reference_sha256(read_all(release.output / kVersionDocument)));
    EXPECT_EQ(statement->list_sha256, reference_sha256(read_all(release.output / kListDocument)));

    // Every entry carries the SHA-256 of its published copy.
    auto list = open_list(release.output);
    for (auto const& [source, entries] : {std::pair{"game-files", &list.game_files}, {"updates", &list.updates}})
        for (auto const& entry : *entries) {
            SCOPED_TRACE(entry.path);
            ASSERT_TRUE(entry.sha256.has_value());
            EXPECT_EQ(*entry.sha256, reference_sha256(read_all(release.output / source / u8_path(entry.path))));
        }

    VerifyOptions verify;
    verify.published_dir = release.output;
    verify.content_key = kKey;
    verify.public_key = keys.public_pem;
    auto report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();
    ASSERT_TRUE(report->signature.has_value());
    EXPECT_EQ(report->signature->serial, 1u);

    // A republish signs the next serial, over the new documents.
    options.version = "1.1";
    auto second = publish_release(options, nullptr);
    ASSERT_TRUE(second.ok()) << second.error_text();
    // No serial is given in the options, so the 2 must come from the release.sig that the first
    // publish left in the same output.
    EXPECT_EQ(second->signature->serial, 2u);
    report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    EXPECT_EQ(report->version, "1.1");
    EXPECT_EQ(report->signature->serial, 2u);
}

TEST(SignedPublish, UnsignedListsCarryNoSha256) {
    Release release;
    auto summary = publish_release(release.options(), nullptr);
    ASSERT_TRUE(summary.ok()) << summary.error_text();
    EXPECT_FALSE(summary->signature.has_value());
    EXPECT_FALSE(fs::exists(release.output / kReleaseSignatureDocument));
    for (auto const& entry : open_list(release.output).game_files) EXPECT_FALSE(entry.sha256.has_value()) << entry.path;
    // The plaintext is searched as well, because the reader alone could not tell a missing field
    // from one written without a value. world.pak's index digest is in this list too, so its key
    // must not contain this text either.
    EXPECT_EQ(decrypt_envelope(read_all(release.output / kListDocument), kKey)->find("sha256"), std::string::npos);
}

TEST(SignedPublish, RefusalsLeaveTheOutputUntouched) {
    Release release;
    SigningKeys keys;
    auto options = release.options("1.0");
    options.signing_key = keys.private_pem;
    // All cases share this one signed release. That works only because a refusal leaves it
    // unchanged, which each round checks again.
    ASSERT_TRUE(publish_release(options, nullptr).ok());
    std::string const list_before = read_all(release.output / kListDocument);

    struct Case {
        char const* name;
        std::function<void(PublishOptions&)> change;
        std::string expected_start;
    } const cases[] = {
        {"unsigned over a signed release", [](PublishOptions& o) { o.signing_key.reset(); },
         "refusing to publish unsigned over the signed release in "},
        {"a missing key file", [&](PublishOptions& o) { o.signing_key = keys.dir.path() / "absent.pem"; },
         "cannot read " + (keys.dir.path() / "absent.pem").string()},
        {"a public key given as the signing key", [&](PublishOptions& o) { o.signing_key = keys.public_pem; },
         keys.public_pem.string() + ": not a PEM private key: "},
        {"zero days", [](PublishOptions& o) { o.valid_days = 0; }, "a signature must be valid for at least one day"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a copy, so that one case's change does not carry over to the next. The
        // version is raised to 2.0 so that a publish that went through would show in the version
        // document.
        auto changed = options;
        changed.version = "2.0";
        c.change(changed);
        auto refused = publish_release(changed, nullptr);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error_text().starts_with(c.expected_start)) << refused.error_text();
        EXPECT_EQ(read_all(release.output / kListDocument), list_before);
        EXPECT_EQ(open_version(release.output), "1.0");
    }

    // An earlier signature whose serial cannot be read is not restarted at 1.
    std::ofstream(release.output / kReleaseSignatureDocument, std::ios::trunc) << "garbage\n";
    // The options are the valid ones of the first publish, so nothing but the unreadable signature
    // can be the reason for this refusal.
    auto refused = publish_release(options, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "cannot read the last serial from " +
                                        (release.output / kReleaseSignatureDocument).string() +
                                        ": malformed signature document: not a release signature of format 1"
                                        " (the next serial comes only from a signature that verifies with the "
                                        "signing key; give --serial N to set it)");
    EXPECT_EQ(read_all(release.output / kListDocument), list_before);
}

// The earlier signature's `line` starting with `key` replaced by `key` and
// `value`: what someone with write access to the output but without the
// private key can do to it.
void change_signature_line(fs::path const& output, std::string const& key, std::string const& value) {
    std::string text = read_all(output / kReleaseSignatureDocument);
    // The search begins with a line feed, so the key is found only at the start of a line and
    // never in the first one, nor inside another line's value.
    auto const start = text.find("\n" + key + " ");
    ASSERT_NE(start, std::string::npos) << text;
    auto const end = text.find('\n', start + 1);
    // Replaces what lies between the two line feeds and keeps both: serial 2 becomes serial 99 and
    // the lines around it stay. Were there no line feed after it, the length would be cut at the
    // end of the text. The signature itself is not renewed, so it no longer fits.
    text.replace(start + 1, end - start - 1, key + " " + value);
    std::ofstream(output / kReleaseSignatureDocument, std::ios::binary | std::ios::trunc) << text;
}

// An earlier publish of the same release into the output, signed with
// `private_pem` (with `serial` when given).
void publish_earlier(PublishOptions options, fs::path const& private_pem, std::optional<uint64_t> serial = {}) {
    // The options were passed by value, so key and serial set here do not reach the caller. A case
    // that goes on to publish must set its own signing key afterwards.
    options.signing_key = private_pem;
    options.serial = serial;
    auto earlier = publish_release(options, nullptr);
    // A failed assertion in a helper returns only from the helper. Callers have to ask for a fatal
    // failure before they go on, as the loops over the cases do.
    ASSERT_TRUE(earlier.ok()) << earlier.error_text();
}

// The serial never comes from a file this key did not sign, never falls
// below one it did, and never wraps: each refusal comes before the output
// changes, so the earlier signed release stays whole.
TEST(SignedPublish, SerialsItCannotTrustAreRefusedWithTheOutputUntouched) {
    SigningKeys keys;
    SigningKeys other;
    auto const key_id = read_public_key(keys.public_pem)->id();
    std::string const highest = std::to_string(std::numeric_limits<uint64_t>::max());
    // The table keeps only a pointer to its expected text, so this string needs a name and must
    // live until the cases have run.
    std::string const no_successor = " is " + highest + ", the highest a signature can carry";
    auto signing = [&](PublishOptions& o) { o.signing_key = keys.private_pem; };
    expect_refusals_before_touching_the_output({
        {"a deleted signature over a signed list",
         [&](Release& r, PublishOptions& o) {
             publish_earlier(o, keys.private_pem);
             // The signature is gone, but the entries of the signed list still carry their
             // digests. That is how the publisher knows that a serial was in use, and it refuses
             // instead of starting again at 1.
             fs::remove(r.output / kReleaseSignatureDocument);
             signing(o);
         },
         "listfile.qx was signed (its entries carry sha256) but "},
        {"a deleted signature over a list that does not open",
         [&](Release& r, PublishOptions& o) {
             publish_earlier(o, keys.private_pem);
             fs::remove(r.output / kReleaseSignatureDocument);
             // With the list unreadable too, nothing shows whether the output was signed. The
             // doubt must lead to a refusal, not to a serial of 1.
             std::ofstream(r.output / kListDocument, std::ios::binary | std::ios::trunc) << "short";
             signing(o);
         },
         "was signed: "},
        {"a signature by another key",
         [&](Release&, PublishOptions& o) {
             publish_earlier(o, other.private_pem);
             signing(o);
         },
         ": wrong key (the next serial comes only from a signature that verifies with the signing key"},
        {"another key's signature naming this key",
         [&](Release& r, PublishOptions& o) {
             publish_earlier(o, other.private_pem);
             // Naming this key gets past the comparison of ids, which is what stops the case
             // before. The signature was still made by the other key, so it now fails at the
             // signature itself.
             change_signature_line(r.output, "key", key_id);
             signing(o);
         },
         ": bad signature (the next serial comes only from"},
        {"a planted serial of 2^64-1",
         [&](Release& r, PublishOptions& o) {
             publish_earlier(o, keys.private_pem);
             // Were this number believed, no higher serial could ever follow it. Changing the line
             // breaks the signature, so the number must not be used at all.
             change_signature_line(r.output, "serial", highest);
             signing(o);
         },
         ": bad signature (the next serial comes only from"},
        {"a signature too long to be one",
         [&](Release& r, PublishOptions& o) {
             publish_earlier(o, keys.private_pem);
             std::ofstream(r.output / kReleaseSignatureDocument, std::ios::binary | std::ios::app)
                 << std::string(64 * 1024, '\n');
             // The 65536 line feeds added above exceed the limit together with what was there
             // already, however long the signature was.
             signing(o);
         },
         ": longer than 65536 bytes (the next serial comes only from"},
        {"a signed serial of 2^64-1, which has no successor",
         [&](Release&, PublishOptions& o) {
             // This signature is genuine, so it verifies and its serial counts. Adding one to
             // 2^64-1 would wrap to 0, hence the refusal.
             publish_earlier(o, keys.private_pem, std::numeric_limits<uint64_t>::max());
             signing(o);
         },
         no_successor.c_str()},
        {"a serial below the last this key signed",
         [&](Release&, PublishOptions& o) {
             publish_earlier(o, keys.private_pem, 5);
             signing(o);
             // One below the 5 that this key has signed. The same number again is allowed, as the
             // next test shows.
             o.serial = 4;
         },
         "refusing serial 4: "},
        {"serial 0",
         [&](Release&, PublishOptions& o) {
             publish_earlier(o, keys.private_pem);
             signing(o);
             // The command line refuses 0 as well, but a caller that fills in the options directly
             // does not pass through it, so publishing has its own check.
             o.serial = 0;
         },
         "the serial must be at least 1"},
        {"a serial without the signing key",
         [&](Release&, PublishOptions& o) {
             // Published unsigned and left without a signing key, so the serial has nothing to go
             // into. The assertion leaves only this lambda, and the helper stops if it failed.
             ASSERT_TRUE(publish_release(o, nullptr).ok());
             o.serial = 2;
         },
         "--serial needs --signing-key"},
    });
}

// The serial each kind of output leads to, and that a republish without
// --serial continues from it.
TEST(SignedPublish, SignsTheSerialTheOutputAndTheOperatorGive) {
    SigningKeys keys;
    SigningKeys other;
    struct Case {
        char const* name;
        std::function<void(Release&, PublishOptions const&)> arrange;
        std::optional<uint64_t> serial;  // --serial
        // The serial the first publish after the arranging must sign. The one after that must sign
        // the next number.
        uint64_t expected;
    } const cases[] = {
        {"a fresh output", [](Release&, PublishOptions const&) {}, std::nullopt, 1},
        {"an output published unsigned",
         [](Release&, PublishOptions const& o) { ASSERT_TRUE(publish_release(o, nullptr).ok()); }, std::nullopt, 1},
        {"a republish over this key's signature",
         [&](Release&, PublishOptions const& o) { publish_earlier(o, keys.private_pem, 41); }, std::nullopt, 42},
        {"--serial into a fresh output", [](Release&, PublishOptions const&) {}, 41, 41},
        {"--serial over a deleted signature",
         [&](Release& r, PublishOptions const& o) {
             publish_earlier(o, keys.private_pem, 6);
             // Without a serial this same state is refused in the test above. Giving the number is
             // how the operator takes over when the output no longer tells the last one.
             fs::remove(r.output / kReleaseSignatureDocument);
         },
         7, 7},
        {"--serial over another key's signature",
         [&](Release&, PublishOptions const& o) { publish_earlier(o, other.private_pem, 30); }, 1, 1},
        {"--serial over a damaged signature",
         [&](Release& r, PublishOptions const& o) {
             publish_earlier(o, keys.private_pem, 2);
             // The 99 is not covered by the signature, so it does not count as a lower bound: the
             // given 3 is accepted although it is smaller.
             change_signature_line(r.output, "serial", "99");
         },
         3, 3},
        {"--serial above the last this key signed",
         [&](Release&, PublishOptions const& o) { publish_earlier(o, keys.private_pem); }, 10, 10},
        {"--serial equal to the last this key signed",
         [&](Release&, PublishOptions const& o) { publish_earlier(o, keys.private_pem, 5); }, 5, 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        auto options = release.options("1.0");
        c.arrange(release, options);
        if (HasFatalFailure()) return;
        options.signing_key = keys.private_pem;
        options.serial = c.serial;
        auto summary = publish_release(options, nullptr);
        ASSERT_TRUE(summary.ok()) << summary.error_text();
        ASSERT_TRUE(summary->signature.has_value());
        EXPECT_EQ(summary->signature->serial, c.expected);

        VerifyOptions verify;
        verify.published_dir = release.output;
        verify.content_key = kKey;
        verify.public_key = keys.public_pem;
        auto report = verify_published(verify, nullptr);
        ASSERT_TRUE(report.ok()) << report.error_text();
        EXPECT_EQ(report->signature->serial, c.expected);

        // Back to no serial, so the next number has to come from the signature just written. After
        // a given 41 that is 42, and after the 1 signed over the other key's 30 it is 2.
        options.serial.reset();
        options.version = "1.1";
        auto next = publish_release(options, nullptr);
        ASSERT_TRUE(next.ok()) << next.error_text();
        EXPECT_EQ(next->signature->serial, c.expected + 1);
    }
}

// --serial on the command line reaches the signature; a refused value
// leaves the output as it was.
TEST(SignedPublish, TheCommandLinesSerialIsSigned) {
    Release release;
    SigningKeys keys;
    publish_earlier(release.options("1.0"), keys.private_pem);
    // The snapshot includes each file's time of change, so even a file written again with the same
    // content would show as a difference.
    auto const before = folder_snapshot(release.output);
    auto run = [&](char const* serial) {
        // The words are given as parse_arguments takes them, without the program's name. The paths
        // go in as UTF-8 with forward slashes on both systems.
        return run_publisher({generic_text(release.input), generic_text(release.output), "--version", "2.0", "--key",
                              kKey, "--signing-key", generic_text(keys.private_pem), "--serial", serial});
    };
    // Exit code 2 stands for the refused value, and 0 below for a finished publish. The earlier
    // release carries serial 1, so 9 is free to use.
    EXPECT_EQ(run("0"), 2);
    EXPECT_EQ(folder_snapshot(release.output), before);
    ASSERT_EQ(run("9"), 0);
    auto key = read_public_key(keys.public_pem);
    ASSERT_TRUE(key.ok());
    auto statement = verify_release_signature(read_all(release.output / kReleaseSignatureDocument), *key);
    ASSERT_TRUE(statement.ok()) << statement.error_text();
    EXPECT_EQ(statement->serial, 9u);
    EXPECT_EQ(open_version(release.output), "2.0");
}

// verify compares each file's SHA-256 with the list's, not only its XXH32
// and size (which an attacker can match): shown by a list whose digest for
// one file was replaced. An entry without a digest is checked as before.
TEST(SignedVerify, ChecksEveryFilesSha256) {
    Release release;
    SigningKeys keys;
    auto options = release.options("1.0");
    options.signing_key = keys.private_pem;
    ASSERT_TRUE(publish_release(options, nullptr).ok());
    auto list = open_list(release.output);
    // A digest of the right length but the wrong value. The file itself is untouched, so size and
    // XXH32 still agree and only the SHA-256 comparison can report it.
    list.game_files[0].sha256 = std::string(64, '0');
    list.game_files[1].sha256.reset();
    // The list is sealed again with the content key while release.sig still covers the old one.
    // The first check gives no public key and so does not look at the signature; the second one
    // does.
    ASSERT_TRUE(write_file_atomically(release.output / kListDocument, *seal_envelope(records::write(list), kKey)).ok());

    VerifyOptions verify;
    verify.published_dir = release.output;
    verify.content_key = kKey;
    auto report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    // One problem and not two: the entry whose digest was removed must not be reported for lacking
    // it.
    ASSERT_EQ(report->problems.size(), 1u);
    std::string const first = "game-files/" + list.game_files[0].path;
    EXPECT_EQ(report->problems[0], first + ": sha256 " + reference_sha256(read_all(release.output / first)) +
                                       ", list says " + std::string(64, '0'));

    // With the key, the changed list is refused as a whole.
    verify.public_key = keys.public_pem;
    auto refused = verify_published(verify, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "release.sig: listfile.qx does not match the signature");
}

TEST(SignedVerify, RefusesAnotherKeyAndChangedDocuments) {
    Release release;
    SigningKeys keys;
    SigningKeys other;
    auto options = release.options("1.0");
    options.signing_key = keys.private_pem;
    ASSERT_TRUE(publish_release(options, nullptr).ok());
    VerifyOptions verify;
    verify.published_dir = release.output;
    verify.content_key = kKey;

    verify.public_key = other.public_pem;
    auto wrong_key = verify_published(verify, nullptr);
    ASSERT_FALSE(wrong_key.ok());
    EXPECT_EQ(wrong_key.error_text(), "release.sig: wrong key");

    // The launchers' key file while a key is rotated holds both: the one
    // that signed is found among them.
    verify.public_key = release.root.write("both-public.pem", read_all(other.public_pem) + read_all(keys.public_pem));
    auto either = verify_published(verify, nullptr);
    EXPECT_TRUE(either.ok()) << either.error_text();

    // A version document sealed afresh: same content, other bytes.
    verify.public_key = keys.public_pem;
    // Sealing draws a new vector, so the bytes and with them the digest change although the
    // version inside is still 1.0.
    auto resealed = seal_envelope(records::write(records::VersionFile{"1.0"}), kKey);
    ASSERT_TRUE(resealed.ok());
    ASSERT_TRUE(write_file_atomically(release.output / kVersionDocument, *resealed).ok());
    auto changed = verify_published(verify, nullptr);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error_text(), "release.sig: version.xq does not match the signature");

    fs::remove(release.output / kReleaseSignatureDocument);
    auto missing = verify_published(verify, nullptr);
    ASSERT_FALSE(missing.ok());
    // Once a public key is given, a missing signature is an error of the whole check, not a reason
    // to go on as for an unsigned release.
    EXPECT_EQ(missing.error_text(), "cannot read " + (release.output / kReleaseSignatureDocument).string());
}

}  // namespace
}  // namespace ql::publish
