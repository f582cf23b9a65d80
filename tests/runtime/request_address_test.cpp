// The address arithmetic the WinHTTP transfer loop does by hand: where a
// redirect goes, which proxy the environment names, which transfer coding is
// refused. Pure text, so it runs on every system.
#include "runtime/detail/request_address.h"

#include <gtest/gtest.h>

#include <map>

#include "runtime/detail/transfer_coding.h"

namespace ql::detail {
namespace {

// The path cases follow relative reference resolution. For "../../../z" against /x/y the last
// segment y is dropped, the first ".." removes x, and the surplus ones stay at the root, giving
// /z. A lone query keeps the base path but replaces its query. Fragments and surrounding blanks
// are dropped, and an absolute address is returned as written, even with an upper-case scheme.
TEST(ResolveLocation, ReadsEachReferenceFormAgainstTheBase) {
    struct Case {
        char const* base;
        char const* location;
        char const* expected;
    } const cases[] = {
        {"https://a.example:8443/x/y?q=1", "https://b.example/z", "https://b.example/z"},
        {"https://a.example:8443/x/y?q=1", "HTTP://b.example/z", "HTTP://b.example/z"},
        {"https://a.example:8443/x/y?q=1", "//b.example/z", "https://b.example/z"},
        {"https://a.example:8443/x/y?q=1", "/z?r=2", "https://a.example:8443/z?r=2"},
        {"https://a.example:8443/x/y?q=1", "z", "https://a.example:8443/x/z"},
        {"https://a.example:8443/x/y?q=1", "../z", "https://a.example:8443/z"},
        {"https://a.example:8443/x/y?q=1", "./z/", "https://a.example:8443/x/z/"},
        {"https://a.example:8443/x/y?q=1", "../../../z", "https://a.example:8443/z"},
        {"https://a.example:8443/x/y?q=1", "?r=2", "https://a.example:8443/x/y?r=2"},
        {"https://a.example:8443/x/y?q=1", "/z#part", "https://a.example:8443/z"},
        {"https://a.example:8443/x/y?q=1", "  /z  ", "https://a.example:8443/z"},
        {"https://a.example", "z", "https://a.example/z"},
        {"https://a.example/x/", "/a/./b/../c", "https://a.example/a/c"},
    };
    for (auto const& c : cases) {
        // Base and location together name the failing row, since many rows share one base.
        SCOPED_TRACE(std::string(c.base) + " + " + c.location);
        EXPECT_EQ(resolve_location(c.base, c.location), c.expected);
    }
}

// The last two inputs have no scheme: the first contains no colon, and in the second a slash comes
// before the colon.
TEST(UrlScheme, IsLowerCaseAndEmptyWithoutOne) {
    EXPECT_EQ(url_scheme("HTTPS://a/"), "https");
    EXPECT_EQ(url_scheme("ftp://a/"), "ftp");
    EXPECT_EQ(url_scheme("not a url/version.xq"), "");
    EXPECT_EQ(url_scheme("/relative:path"), "");
}

// Each row supplies its own variables as a map, so the outcome does not depend on the environment
// the tests run in. The rows fix the order of precedence: lower case before upper case, the
// scheme's own variable before the general one, and the exclusion list over them all. HTTP_PROXY
// in upper case is ignored even for http.
TEST(EnvironmentProxy, FollowsTheVariablesAsLibcurlReadsThem) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        char const* name;
        Environment environment;
        char const* scheme;
        char const* host;
        // Nothing means that no proxy is used. That covers unset variables, a host on the
        // exclusion list, and an unusable port such as 70000, which is above 65535.
        std::optional<std::string> expected;  // "host:port"
    } const cases[] = {
        {"nothing set", {}, "https", "a.example", std::nullopt},
        {"https_proxy", {{"https_proxy", "http://p:3128"}}, "https", "a.example", "p:3128"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "p:3128"}}, "https", "a.example", "p:3128"},
        {"lower case first", {{"https_proxy", "l:1"}, {"HTTPS_PROXY", "u:2"}}, "https", "a.example", "l:1"},
        {"all_proxy after the scheme's", {{"all_proxy", "a:1"}, {"https_proxy", "s:2"}}, "https", "x", "s:2"},
        {"ALL_PROXY", {{"ALL_PROXY", "a:1"}}, "https", "a.example", "a:1"},
        {"http_proxy not for https", {{"http_proxy", "h:1"}}, "https", "a.example", std::nullopt},
        {"http_proxy for http", {{"http_proxy", "h:1"}}, "http", "a.example", "h:1"},
        {"HTTP_PROXY never", {{"HTTP_PROXY", "h:1"}}, "http", "a.example", std::nullopt},
        {"empty is unset", {{"https_proxy", ""}, {"ALL_PROXY", "a:1"}}, "https", "x", "a:1"},
        {"default port 1080", {{"ALL_PROXY", "http://p"}}, "https", "a.example", "p:1080"},
        {"credentials and path dropped", {{"ALL_PROXY", "http://u:pw@p:8/x"}}, "https", "a", "p:8"},
        {"bracketed address", {{"ALL_PROXY", "http://[::1]:8"}}, "https", "a", "[::1]:8"},
        {"NO_PROXY names the host",
         {{"ALL_PROXY", "p:1"}, {"NO_PROXY", "a.example"}},
         "https",
         "a.example",
         std::nullopt},
        {"no_proxy suffix", {{"ALL_PROXY", "p:1"}, {"no_proxy", "x, example"}}, "https", "a.EXAMPLE", std::nullopt},
        {"no_proxy leading dot", {{"ALL_PROXY", "p:1"}, {"no_proxy", ".example"}}, "https", "a.example", std::nullopt},
        {"no_proxy is no substring match",
         {{"ALL_PROXY", "p:1"}, {"no_proxy", "example"}},
         "https",
         "anexample",
         "p:1"},
        {"no_proxy star", {{"ALL_PROXY", "p:1"}, {"no_proxy", "*"}}, "https", "a.example", std::nullopt},
        {"port out of range", {{"ALL_PROXY", "p:70000"}}, "https", "a", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for reading the process environment. The map compares names exactly, so the
        // two spellings of a variable stay distinct on any system. An empty value is reported as
        // unset here, which is why the row with an empty https_proxy falls through to ALL_PROXY
        // and yields a:1.
        auto read = [&](char const* name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            if (found == c.environment.end() || found->second.empty()) return std::nullopt;
            return found->second;
        };
        auto proxy = environment_proxy(c.scheme, c.host, read);
        std::optional<std::string> got;
        // Joining host and port lets one comparison cover both the address and the absence of a
        // proxy. The brackets of an IPv6 address belong to the host, hence "[::1]:8".
        if (proxy) got = proxy->host + ":" + std::to_string(proxy->port);
        EXPECT_EQ(got, c.expected);
    }
}

// An empty result means that no coding is refused; identity passes as well as chunked. The input
// may be a bare value or a whole header line with its name and line ending. In "gzip;q=1, chunked"
// the parameter is cut off, leaving "gzip", and names compare without regard to case.
TEST(UnrequestedTransferCoding, NamesTheFirstCodingOtherThanChunked) {
    struct Case {
        char const* header;
        char const* expected;
    } const cases[] = {
        {"chunked", ""},
        {"Chunked", ""},
        {"identity, chunked", ""},
        {"gzip", "gzip"},
        {"chunked, gzip", "gzip"},
        {"Transfer-Encoding: gzip;q=1, chunked\r\n", "gzip"},
        {"transfer-encoding:  chunked\r\n", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        // For "chunked, gzip" the scan has to go on past the accepted first entry to find gzip.
        EXPECT_EQ(unrequested_transfer_coding(c.header), c.expected);
    }
}

}  // namespace
}  // namespace ql::detail
