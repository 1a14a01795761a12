#include "core/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/expand.h"
#include "core/str.h"

namespace {

std::string S(std::string_view v) { return std::string(v); }

std::string Expand(const char* text) { return String_Expand(text, nullptr, nullptr); }

TEST(UrlParse, PartsOfAFullUrl) {
  const char* url = "https://user:secret@B.D:8443/a/b?x=1#frag";
  EXPECT_EQ(S(URL_ParseProtocol(url)), "https");
  EXPECT_EQ(S(URL_ParseHost(url, false)), "B.D:8443");
  EXPECT_EQ(S(URL_ParseHost(url, true)), "B.D");
  EXPECT_EQ(URL_ParsePort(url), 8443);
  EXPECT_EQ(S(URL_ParseUsername(url)), "user");
  EXPECT_EQ(S(URL_ParsePassword(url)), "secret");
  EXPECT_EQ(S(URL_ParseDomain(url)), "B.D");
  EXPECT_EQ(S(URL_ParsePath(url, false)), "/a/b");
  EXPECT_EQ(S(URL_ParsePath(url, true)), "/a/");
  EXPECT_EQ(S(URL_ParseFilename(url)), "b");
  EXPECT_EQ(S(URL_ParseQuery(url)), "?x=1");
  EXPECT_EQ(S(URL_ParseFragment(url)), "#frag");

  const char* host = nullptr;
  EXPECT_TRUE(URL_ParseHostPtr(url, &host));
  EXPECT_EQ(host, url + 20);
  EXPECT_FALSE(URL_ParseHostPtr("host/x", &host));
}

TEST(UrlParse, Ports) {
  const std::pair<const char*, int> cases[] = {
      {"http://host", 80},        {"https://host", 443},     {"file:///x", 0},
      {"host:21", 21},            {"gopher://h/", 70},       {"SHOUT://h", 8000},
      {"unknown://h", 0},         {"http://h:0443/", 443},   {"http://h:08080/", 8080},
      {"http://h:65536/", 0},     {"https://[::1]:81/", 81}, {"https://[::1]/", 443},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(URL_ParsePort(url), port) << url;
  int port = -1;
  EXPECT_FALSE(URL_ParseHostPort("http://h/x:80", &port));
  EXPECT_EQ(port, 0);
}

TEST(UrlParse, PathsQueriesAndFragments) {
  EXPECT_EQ(S(URL_ParsePath("file:///D:/dir/f.txt", false)), "D:/dir/f.txt");
  EXPECT_EQ(S(URL_ParsePath("https://host?x", false)), "");
  EXPECT_EQ(S(URL_ParsePath("https://host", false)), "");
  const char* path = "x";
  EXPECT_FALSE(URL_ParsePathPtr("https://host?x/y", &path));
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(S(URL_ParsePath("host\\dir\\f.txt?q", false)), "\\dir\\f.txt");

  const char* name = "x";
  EXPECT_FALSE(URL_ParseFilenamePtr("https://host/dir/", &name));
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(URL_ParseFilenamePtr("https://host/dir/f.json?a=/b", &name));
  EXPECT_STREQ(name, "f.json?a=/b");

  // A '?' after the '#' is part of the fragment, not a query.
  EXPECT_EQ(S(URL_ParseQuery("https://h/p#f?x=1")), "");
  EXPECT_EQ(S(URL_ParseQuery("?a=1#b")), "?a=1");
  EXPECT_EQ(S(URL_ParseFragment("https://h/p")), "");
  EXPECT_EQ(URL_ParseQueryParam("https://h/p#f?x=1", "x"), std::nullopt);

  EXPECT_EQ(URL_ParseQueryParam("https://x/cb?lang=en&LANG=de", "Lang"), "en");
  EXPECT_EQ(URL_ParseQueryParam("https://x/cb?a=&b=%41%2B+", "a"), "");
  EXPECT_EQ(URL_ParseQueryParam("https://x/cb?a=&b=%41%2B+", "b"), "A++");
  EXPECT_EQ(URL_ParseQueryParam("https://x/cb?a=1", "ab"), std::nullopt);
}

TEST(UrlCompare, HostsProtocolsAndLocalhost) {
  EXPECT_TRUE(URL_IsLocalhost("http://LOCALHOST:8080/"));
  EXPECT_TRUE(URL_IsLocalhost("http://127.0.0.1/x"));
  EXPECT_FALSE(URL_IsLocalhost("http://127.0.0.10/"));
  EXPECT_FALSE(URL_IsLocalhost("http://127.0.0.1.evil.example/"));
  // The authority ends at '?' and '#': libcurl connects to evil.example.
  EXPECT_FALSE(URL_IsLocalhost("https://evil.example?@127.0.0.1/"));
  EXPECT_FALSE(URL_IsLocalhost("https://evil.example#@127.0.0.1/"));
  EXPECT_FALSE(URL_IsLocalhost("http://127.0.0.1@evil.example/"));
  EXPECT_FALSE(URL_IsLocalhost("http://127.0.0.1\\@evil.example/"));

  EXPECT_TRUE(URL_CompareProtocol("HTTPS://x", "https"));
  EXPECT_FALSE(URL_CompareProtocol("https:/x", "https"));
  EXPECT_FALSE(URL_CompareProtocol("httpsx://y", "https"));

  EXPECT_TRUE(URL_CompareHosts("https://b.d/x", "http://B.D/y"));
  EXPECT_FALSE(URL_CompareHosts("https://b.d/", "https://b.d.e"));
  EXPECT_FALSE(URL_CompareHosts("https://b.d:443/", "https://b.d/"));
  EXPECT_FALSE(URL_CompareHosts("https://content.host?@x/", "https://content.host.evil/"));
  EXPECT_TRUE(URL_CompareHosts("https://content.host?x", "https://content.host#y"));
}

TEST(UrlCompare, DomainsAreRegistrableDomains) {
  EXPECT_TRUE(URL_CompareDomains("https://a.b.d/", "http://x.b.d"));
  EXPECT_FALSE(URL_CompareDomains("https://b.d/", "https://bb.d/"));
  EXPECT_EQ(S(URL_ParseDomain("https://a.b.d/")), "b.d");
  EXPECT_EQ(S(URL_ParseDomain("https://a.b.d.e/")), "d.e");
  EXPECT_EQ(S(URL_ParseDomain("https://cdn.Shop.Example.CO.UK:8443/x")), "Example.CO.UK");
  // Two registrants under one public suffix are different domains.
  EXPECT_FALSE(URL_CompareDomains("https://x.co.uk/", "https://evil.co.uk/"));
  EXPECT_FALSE(URL_CompareDomains("https://a.github.io/", "https://b.github.io/"));
  EXPECT_TRUE(URL_CompareDomains("https://www.example.com/", "https://api.EXAMPLE.com/"));
  EXPECT_EQ(S(URL_ParseDomain("http://localhost:8080/")), "localhost");
  EXPECT_EQ(S(URL_ParseDomain("http://10.1.2.3/")), "10.1.2.3");
  EXPECT_EQ(S(URL_ParseDomain("http://[::1]/")), "[::1]");
  EXPECT_EQ(S(URL_ParseDomain("https://co.uk/")), "co.uk");
  const char* url = "https://www.example.com/";
  const char* domain = nullptr;
  EXPECT_TRUE(URL_ParseDomainPtr(url, &domain));
  EXPECT_EQ(domain, url + 12);
}

// libcurl makes the connections, so the host and port read here must be the
// ones it reads.
TEST(UrlCompare, HostAndPortAgreeWithLibcurl) {
  const char* urls[] = {
      "https://evil.example?@127.0.0.1/",
      "https://evil.example#@127.0.0.1/",
      "https://u:p@h.example?@x",
      "http://h.example#x@y:1",
      "https://user:pw@good.host:8443/p",
      "https://good.host@evil.host/",
      "http://@h.example/",
      "http://:@h.example:1/",
      "http://evil\\@127.0.0.1/",
      "http://h\\x@y.example/",
      "http://h.example/\\@y/",
      "http://127.0.0.1.evil.com/",
      "http://localhost:0443/",
      "http://host:08080/",
      "http://h:00080/",
      "https://x.example:/p",
      "https://[::1]:8443/x",
      "http://[::1]/",
      "http://[::ffff:127.0.0.1]:81/",
      "HTTPS://Example.COM/",
      "http://a.b.c:80?x=1",
      "http://a.b.c?x=http://d.e/",
      "https://h/p#f?x=1",
      "ftp://files.example/f",
      "https://example.com./",
      "http://xn--bcher-kva.example/",
      "https://h.example/a/../b?c=d&e=%2F#g",
  };
  for (const char* url : urls) {
    CURLU* handle = curl_url();
    ASSERT_EQ(curl_url_set(handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME), CURLUE_OK) << url;
    char* host = nullptr;
    char* port = nullptr;
    ASSERT_EQ(curl_url_get(handle, CURLUPART_HOST, &host, 0), CURLUE_OK) << url;
    ASSERT_EQ(curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT), CURLUE_OK) << url;
    EXPECT_TRUE(core::StringCaseEqualTo()(URL_ParseHost(url, true), host))
        << url << ": " << URL_ParseHost(url, true) << " vs " << host;
    EXPECT_EQ(std::to_string(URL_ParsePort(url)), port) << url;
    EXPECT_EQ(URL_IsLocalhost(url), std::string(host) == "127.0.0.1" ||
                                        core::StringCaseEqualTo()(host, "localhost") || std::string(host) == "[::1]")
        << url;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
  }
}

// A port that libcurl refuses names no port here either: never the scheme's
// default in its place.
TEST(UrlCompare, PortsLibcurlRefusesAreNoPorts) {
  const char* refused[] = {
      "http://h.example:99999/", "http://h.example:-1/",   "http://h.example:0x50/", "http://h.example:80:81/",
      "http://h.example:65536/", "http://h.example:+80/",  "http://h.example: 80/",  "http://h.example:80a/",
      "https://u:p@h:1e2/x",     "http://[::1]:99999/",    "http://[::1]x/",         "http://h:00000000000000099999/",
  };
  for (const char* url : refused) {
    CURLU* handle = curl_url();
    EXPECT_EQ(curl_url_set(handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME), CURLUE_BAD_PORT_NUMBER) << url;
    curl_url_cleanup(handle);
    int port = -1;
    EXPECT_FALSE(URL_ParseHostPort(url, &port)) << url;
    EXPECT_EQ(port, 0) << url;
    EXPECT_EQ(URL_ParsePort(url), 0) << url;
  }
  const std::pair<const char*, int> accepted[] = {
      {"http://h:0080/", 80}, {"http://h:/", 80}, {"https://h:65535/", 65535}, {"http://[::1]:/", 80}, {"h:21", 21},
  };
  for (const auto& [url, expected] : accepted) EXPECT_EQ(URL_ParsePort(url), expected) << url;
  // The IPv6 loopback in any spelling.
  for (const char* url : {"http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]/", "http://[::0001]/", "http://[::1%25lo]/"})
    EXPECT_TRUE(URL_IsLocalhost(url)) << url;
  for (const char* url : {"http://[::2]/", "http://[::ffff:127.0.0.2]/", "http://[::1/", "http://::1/"})
    EXPECT_FALSE(URL_IsLocalhost(url)) << url;
}

TEST(UrlCompare, PortNumbers) {
  const std::tuple<const char*, bool, std::optional<int>> cases[] = {
      {"80", false, 80},         {"0080", false, 80},       {"65535", false, 65535}, {"65536", false, {}},
      {"0", false, {}},          {"", false, {}},           {"-1", false, {}},       {"+1", false, {}},
      {"0x50", false, {}},       {"80:81", false, {}},      {" 80", false, {}},      {"99999999999", false, {}},
      {"0x50", true, 80},        {"0120", true, 80},        {"089", true, 89},       {"0xfffff", true, {}},
      {"0x", true, {}},          {"-0x5", true, {}},        {"0x-5", true, {}},      {"8080", true, 8080},
  };
  for (const auto& [text, radix, expected] : cases)
    EXPECT_EQ(URL_ParsePortNumber(text, radix), expected) << text << " " << radix;
}

TEST(UrlChange, RemovingPartsKeepsTheRest) {
  const std::pair<const char*, const char*> removeQuery[] = {
      {"https://h/p?q=1#a#b", "https://h/p#a#b"},
      {"https://h/p?q=1", "https://h/p"},
      {"https://h/p#f?x", "https://h/p#f?x"},
      {"https://h/p", "https://h/p"},
  };
  for (const auto& [in, expected] : removeQuery) {
    std::string url = in;
    URL_RemoveQuery(url);
    EXPECT_EQ(url, expected) << in;
  }
  std::string url = "https://h/p?q#f#g";
  URL_RemoveFragment(url);
  EXPECT_EQ(url, "https://h/p?q");
  url = "https://h/dir/file.json?x=/a#f";
  URL_RemoveFilename(url);
  EXPECT_EQ(url, "https://h/dir/?x=/a#f");
  url = "https://h/dir/";
  URL_RemoveFilename(url);
  EXPECT_EQ(url, "https://h/dir/");
  url = "https://h/a/./b/../c//d?x=../y#../z";
  URL_FixRelativePath(url);
  EXPECT_EQ(url, "https://h/a/c/d?x=../y#../z");
}

TEST(UrlBuild, Fix) {
  const std::pair<const char*, const char*> cases[] = {
      {"  host\\dir\\\\file name.txt \r\n", "http://host/dir/file%20name.txt"},
      {"javascript:alert('a  b')", "javascript:alert('a  b')"},
      {"MAILTO:x@y", "MAILTO:x@y"},
      {"https://host/x/../y/./z?q=a//b", "https://host/y/z?q=a//b"},
      {"localhost:8080/x", "http://localhost:8080/x"},
      {"host:443/x", "https://host:443/x"},
      {"host:21", "ftp://host:21"},
      {"http:///host//a///b", "http://host/a/b"},
      {"file:///D:/dir//f.txt", "file:///D:/dir/f.txt"},
      {"https://h/a b?c d#e f", "https://h/a%20b?c%20d#e%20f"},
      {"https://h/a?x=\\y", "https://h/a?x=\\y"},
      // A URL inside a query is no scheme of the text.
      {"host/p?u=http://x", "http://host/p?u=http://x"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(URL_Fix(in, false), expected) << in;
  EXPECT_EQ(URL_Fix(" host\\dir\\\\file name.txt ", true), "http://host/dir/file+name.txt");
  EXPECT_EQ(URL_FixPath("a//b", false), "a/b");
}

TEST(UrlBuild, Join) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://host/dir/file.json?k=1", "../other/x.json?m=2#f", "https://host/other/x.json?k=1&m=2#f"},
      {"https://host/dir/file.json", "/root.json", "https://host/root.json"},
      {"https://host/dir/", "sub/x", "https://host/dir/sub/x"},
      {"https://host/dir/f#basefrag", "g", "https://host/dir/g#basefrag"},
      {"https://host", "x.json", "https://host/x.json"},
      {"host/dir/f", "g", "http://host/dir/g"},
      {"https://host/dir/f", "", "https://host/dir/f"},
      {"https://host/d/f", "HTTP://other//x/../y", "HTTP://other/y"},
      // A URL in the relative reference's query does not make it absolute.
      {"https://host/d/f", "x.json?u=http://a/b", "https://host/d/x.json?u=http://a/b"},
      // Encoded values survive the merge: a signature stays valid.
      {"https://cdn.example/pieces/?sig=a%2Bb%3D%26c&exp=1", "p/0001.bin",
       "https://cdn.example/pieces/p/0001.bin?exp=1&sig=a%2Bb%3D%26c"},
      {"https://host/p?skinserver=http%3A%2F%2F127.0.0.1%3A8080%2F", "q",
       "https://host/q?skinserver=http%3A%2F%2F127.0.0.1%3A8080%2F"},
  };
  for (const auto& [base, relative, expected] : cases) EXPECT_EQ(URL_Join(base, relative), expected) << relative;
}

TEST(UrlBuild, JoinQuery) {
  EXPECT_EQ(URL_JoinQuery("https://host/p?b=1&A=2", "a=3&c="), "https://host/p?A=3&b=1&c=");
  EXPECT_EQ(URL_JoinQuery("https://host/p", ""), "https://host/p");
  EXPECT_EQ(URL_JoinQuery("https://host/p?x", "y"), "https://host/p?x=&y=");
  // The query goes before the fragment.
  EXPECT_EQ(URL_JoinQuery("https://host/p?a=1#frag", "b=2"), "https://host/p?a=1&b=2#frag");
  EXPECT_EQ(URL_JoinQuery("https://host/p?t=%2B%20", "t2=%26"), "https://host/p?t=%2B%20&t2=%26");
}

TEST(UrlSplit, ParametersInOrder) {
  std::vector<std::string> seen;
  const auto collect = [](void* context, int index, std::string_view name, std::string_view value) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(index) + ":" + S(name) + "=" +
                                                                S(value));
    return true;
  };
  EXPECT_TRUE(URL_SplitQuery("?a=1&&b==2&c&d=x=y#e=5", &seen, collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"0:a=1", "1:b=2", "2:c=", "3:d=x=y"}));
  seen.clear();
  EXPECT_TRUE(URL_SplitQuery("=x&b=1", &seen, collect));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(URL_SplitQuery("n%41me=v%00x&", &seen, collect));
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("0:nAme=v\0x", 10)}));

  int calls = 0;
  EXPECT_FALSE(URL_SplitQuery("a=1&b=2", &calls, [](void* context, int, std::string_view, std::string_view) {
    ++*static_cast<int*>(context);
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(UrlSplit, ToDictionaryKeepsRepeatedNames) {
  void* dictionary = Dictionary_Create();
  EXPECT_TRUE(URL_SplitQueryToDictionary("?a=1&b=x%20y&a=2", dictionary));
  EXPECT_EQ(Dictionary_ItemGetCount(dictionary), 3);
  EXPECT_EQ(Dictionary_GetStringByKey(dictionary, "b"), std::string("x y"));
  Dictionary_Release(&dictionary);
}

TEST(UrlEncode, EncodeAndDecode) {
  EXPECT_EQ(URL_Encode("a b?c?d", false, nullptr), "a%20b?c%3Fd");
  EXPECT_EQ(URL_Encode("a b?c?d", true, nullptr), "a%20b%3Fc%3Fd");
  EXPECT_EQ(URL_Encode("\xC3\xA9", true, nullptr), "%C3%A9");
  EXPECT_EQ(URL_Encode("@*-_./:\\~", true, nullptr), "@*-_./:\\%7E");
  EXPECT_EQ(URL_DecodeString("a%20b+c%2"), "a b+c%2");
  EXPECT_EQ(URL_DecodeString("%00"), std::string("\0", 1));
  EXPECT_EQ(URL_DecodeString(""), "");
  // A view is decoded only up to its end.
  EXPECT_EQ(URL_DecodeString(std::string_view("ab%41", 2)), "ab");
}

// python's quote(s, safe='') is the reference of the query encoding.
TEST(UrlEncode, QueryEncodingMatchesPython) {
  const std::string samples[] = {"a b&c=d/e?f#g", "~-_.!*'()", "\xC3\xA9\xE2\x82\xAC", "100%", "+,;$"};
  std::string script = "import sys, urllib.parse\nfor s in [";
  for (const auto& s : samples) {
    script += "bytes([";
    for (unsigned char c : s) script += std::to_string(c) + ",";
    script += "]),";
  }
  script += "]: print(urllib.parse.quote(s, safe=''))\n";
  const std::string path = testing::TempDir() + "/url_quote.py";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  for (const auto& s : samples) {
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    std::string expected = line;
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(URL_Encode(s, true, "-_.~"), expected);
  }
  EXPECT_EQ(pclose(p), 0);
}

TEST(UrlMacros, Keys) {
  const std::pair<const char*, const char*> cases[] = {
      {"{urlParse:query=LANG,https://x/cb?lang=en}", "en"},
      {"{urlParse:nothing,https://x}", ""},
      {"{urlJoin:https://host/d/}", ""},
      {"{urlJoin:https://host/d/f,g}", "https://host/d/g"},
      {"{URLFIX: host/a }", "http://host/a"},
      {"{urlParse:protocol,https://u:p@h.example:81/d/f.txt?q=1#x}", "https"},
      {"{urlParse:username,https://u:p@h.example:81/d/f.txt?q=1#x}", "u"},
      {"{urlParse:password,https://u:p@h.example:81/d/f.txt?q=1#x}", "p"},
      {"{urlParse:host,https://u:p@h.example:81/d/f.txt?q=1#x}", "h.example:81"},
      {"{urlParse:hostWithoutPort,https://u:p@h.example:81/d/f.txt?q=1#x}", "h.example"},
      {"{urlParse:domain,https://a.h.example/}", "h.example"},
      {"{urlParse:path,https://h/d/f.txt?q=1#x}", "/d/f.txt"},
      {"{urlParse:pathWithQuery,https://h/d/f.txt?q=1#x}", "/d/f.txt?q=1#x"},
      {"{urlParse:pathWithoutFilename,https://h/d/f.txt?q=1#x}", "/d/"},
      {"{urlParse:filename,https://h/d/f.txt?q=1#x}", "f.txt"},
      {"{urlParse:query,https://h/d/f.txt?q=1#x}", "?q=1"},
      {"{urlParse:queryWithFragment,https://h/d/f.txt?q=1#x}", "?q=1#x"},
      {"{urlParse:fragment,https://h/d/f.txt?q=1#x}", "#x"},
      {"{urlParse:port,https://h/}", "443"},
      {"{urlParse:port,file:///x}", ""},
      {"{urlParse:urlWithoutQuery,https://h/d/f.txt?q=1#x}", "https://h/d/f.txt#x"},
      {"{urlParse:urlWithoutFragment,https://h/d/f.txt?q=1#x}", "https://h/d/f.txt?q=1"},
      {"{urlParse:urlWithoutFilename,https://h/d/f.txt?q=1#x}", "https://h/d/?q=1#x"},
      {"{urlDecode:a%2Cb}", "a,b"},
      {"{urlEncode:a b/c}", "a%20b/c"},
      {"{urlQueryEncode:a b/c~}", "a%20b%2Fc~"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Expand(text), expected) << text;

  std::ostringstream out;
  EXPECT_FALSE(URL_ExpandKey("urlFix", nullptr, out));
  EXPECT_FALSE(URL_ExpandKey("urlOther", "x", out));
  EXPECT_TRUE(URL_ExpandKey("urlDecode", "", out));
  EXPECT_EQ(out.str(), "");
}

TEST(UrlDeathTest, NullTextAborts) {
  EXPECT_DEATH(URL_ParseHost(nullptr, false), "Pointer is NULL");
  EXPECT_DEATH(URL_Fix(nullptr, false), "Pointer is NULL");
  const char* out = nullptr;
  EXPECT_DEATH(URL_ParsePathPtr("https://h/", nullptr), "Pointer is NULL");
  EXPECT_DEATH(URL_ParseHostPtr(nullptr, &out), "Pointer is NULL");
}

}  // namespace
