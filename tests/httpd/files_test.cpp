/*
 * Tests file serving at three levels: ServeContent for ranges, conditional requests and content
 * types, the HTTP date functions it relies on, and the handlers that map a request to a file on
 * disk. The ServeContent tests run on in-memory data, mostly the ten digits, where each byte
 * equals its offset and a wrong range is easy to see. The handler tests build a small tree with
 * links inside and outside the served root. A response carries its body either as a string or as a
 * stream with offset and length, and bodyOf reads both alike.
 */
#include "httpd/files.hpp"
#include "httpd/http_date.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace httpd {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<Headers::Field>;

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
const Clock::time_point kModTime = Clock::time_point(std::chrono::seconds(784111777));
// The same instant as kModTime, to the second; HTTP dates have no finer unit.
const char* const kModText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Fills both forms of the address: target stays as sent, path is cut at "?" and unescaped, so
// "/static/%61.txt" has the path "/static/a.txt". The result of PathUnescape is dereferenced
// unchecked, so a target must hold valid escapes.
Request request(std::string method, Fields fields, std::string target = "/") {
  Request req;
  req.method = std::move(method);
  req.target = target;
  req.path = *PathUnescape(target.substr(0, target.find('?')));
  for (auto& [k, v] : fields) req.headers.Add(k, v);
  return req;
}

// What the server would send as the body.
std::string bodyOf(const Response& res) {
  // Error answers have their text in body; file content stays in the stream until it is sent.
  if (!res.stream) return res.body;
  std::string out(res.streamLength, '\0');
  auto n = res.stream->ReadAt(res.streamOffset, std::span<char>(out));
  EXPECT_TRUE(n);
  // Cut to the count really read, so a short read shows up as a shorter body and not as trailing
  // zero bytes.
  out.resize(n ? *n : 0);
  return out;
}

// The preset fields go in first because ServeContent takes the ETag it compares with from the
// response headers.
Response serveDigits(const Request& req, Fields preset = {}) {
  Response res;
  for (auto& [k, v] : preset) res.headers.Set(k, v);
  ServeContent(req, res, "digits.txt", kModTime, std::make_shared<StringReader>("0123456789"));
  return res;
}

TEST(ServeContent, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;  // "" when absent
    std::string body;
  };
  // Both ends of a range are inclusive. With 10 bytes, "-3" means the last three, 10 - 3 = 7 up to
  // 9; "-20" is cut to the whole content, still as a 206, and "8-100" ends at 9. A well-formed
  // range that touches no byte, such as "10-" or "-0", gives 416, while one that cannot be used is
  // ignored and gives 200.
  const Case cases[] = {
      {"", 200, "", "0123456789"},
      {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"BYTES= 2-3", 206, "bytes 2-3/10", "23"},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=10-20", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      // Served whole: several ranges, bad syntax, other units.
      {"bytes=0-1,3-4", 200, "", "0123456789"},
      {"bytes=abc", 200, "", "0123456789"},
      {"bytes=5-2", 200, "", "0123456789"},
      {"bytes=", 200, "", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Fields f;
    if (!c.range.empty()) f.emplace_back("Range", c.range);
    auto res = serveDigits(request("GET", f));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(std::string(res.headers.Get("Content-Range")), c.contentRange);
    EXPECT_EQ(bodyOf(res), c.body);
    EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
    if (c.status != 416) {
      EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// With a size of 0 even offset 0 lies past the end, so a range that fits every other file is
// refused here.
TEST(ServeContent, EmptyContentHasNoSatisfiableRange) {
  Response res;
  ServeContent(request("GET", {{"Range", "bytes=0-"}}), res, "e.bin", kModTime,
               std::make_shared<StringReader>(""));
  EXPECT_EQ(res.status, 416);
  EXPECT_EQ(res.headers.Get("Content-Range"), "bytes */0");
}

TEST(ServeContent, Conditionals) {
  struct Case {
    const char* name;
    std::string method;
    Fields etag;  // preset response ETag
    Fields request;
    int status;
  };
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  // A matching If-None-Match gives 304 for GET and HEAD but 412 for PUT, where it has to stop the
  // write. Its comparison ignores the W/ prefix. When both kinds of condition are sent, the tag
  // decides alone: "zzz" differs, so the answer is 200 although the time matches.
  const Case cases[] = {
      {"quoted tag", "GET", {{"ETag", "\"abc\""}}, {{"If-None-Match", "\"abc\""}}, 304},
      {"weak client tag", "GET", {{"ETag", "\"abc\""}}, {{"If-None-Match", "W/\"abc\""}}, 304},
      {"tag in a list", "GET", {{"ETag", "\"abc\""}}, {{"If-None-Match", "\"x\", \"abc\""}}, 304},
      {"star", "HEAD", {{"ETag", "\"abc\""}}, {{"If-None-Match", "*"}}, 304},
      {"bare tags", "GET", {{"ETag", "abc"}}, {{"If-None-Match", "abc"}}, 304},
      {"other tag", "GET", {{"ETag", "\"abc\""}}, {{"If-None-Match", "\"abd\""}}, 200},
      {"no own tag", "GET", {}, {{"If-None-Match", "\"abc\""}}, 200},
      {"tag on PUT", "PUT", {{"ETag", "\"abc\""}}, {{"If-None-Match", "\"abc\""}}, 412},
      {"same time", "GET", {}, {{"If-Modified-Since", kModText}}, 304},
      {"later time", "GET", {}, {{"If-Modified-Since", "Mon, 07 Nov 1994 00:00:00 GMT"}}, 304},
      {"earlier time", "GET", {}, {{"If-Modified-Since", before}}, 200},
      {"unreadable time", "GET", {}, {{"If-Modified-Since", "yesterday"}}, 200},
      {"tag beats time",
       "GET",
       {{"ETag", "\"abc\""}},
       {{"If-None-Match", "\"zzz\""}, {"If-Modified-Since", kModText}},
       200},
      {"if-match fails", "GET", {{"ETag", "\"abc\""}}, {{"If-Match", "\"zzz\""}}, 412},
      {"if-match passes", "GET", {{"ETag", "\"abc\""}}, {{"If-Match", "\"abc\""}}, 200},
      {"unmodified since before", "GET", {}, {{"If-Unmodified-Since", before}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serveDigits(request(c.method, c.request), c.etag);
    EXPECT_EQ(res.status, c.status);
    // A 304 has no body, so the fields describing one are dropped. Last-Modified stays only when
    // there is no ETag to identify the content.
    if (c.status == 304) {
      EXPECT_FALSE(res.headers.Has("Content-Type"));
      EXPECT_FALSE(res.headers.Has("Content-Length"));
      EXPECT_FALSE(res.stream);
      EXPECT_EQ(res.headers.Has("Last-Modified"), c.etag.empty());
    }
  }
}

TEST(ServeContent, IfRangeDecidesWhetherTheRangeHolds) {
  struct Case {
    std::string ifRange;
    int status;
  };
  // If-Range keeps the 206 only if the client surely holds the same bytes. A weak tag does not
  // count, unlike in If-None-Match, and a date must be equal: one second earlier already gives the
  // whole content with 200.
  const Case cases[] = {
      {"\"abc\"", 206},
      {"\"old\"", 200},
      {"W/\"abc\"", 200},
      {kModText, 206},
      {"Sun, 06 Nov 1994 08:49:36 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifRange);
    auto res = serveDigits(request("GET", {{"Range", "bytes=0-0"}, {"If-Range", c.ifRange}}),
                           {{"ETag", "\"abc\""}});
    EXPECT_EQ(res.status, c.status);
  }
}

TEST(ServeContent, HeadersTypesAndHead) {
  // HEAD gets the fields a GET would get, including the length 10; headOnly marks that the body is
  // not to be sent.
  auto res = serveDigits(request("HEAD", {}));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.headOnly);
  EXPECT_EQ(res.headers.Get("Content-Length"), "10");
  EXPECT_EQ(res.headers.Get("Last-Modified"), kModText);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  struct Case {
    const char* name;
    std::string data;
    const char* type;
  };
  // The eight-byte PNG signature with zero bytes behind it; served under a name without an
  // extension, so only the content can reveal the type.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(20, '\0');
  // A known extension wins over the content, in either case of letters: "whatever" counts as PNG
  // under a.PNG. Without an extension the first bytes decide, and leading spaces do not hide the
  // HTML.
  const Case cases[] = {
      {"a.PNG", "whatever", "image/png"},
      {"page.html", "x", "text/html; charset=utf-8"},
      {"style.css", "x", "text/css; charset=utf-8"},
      {"clip.mp4", "x", "video/mp4"},
      {"doc.odt", "x", "application/vnd.oasis.opendocument.text"},  // from /etc/mime.types
      {"sha256hex", png, "image/png"},                              // sniffed
      {"noext", "plain words\n", "text/plain; charset=utf-8"},
      {"noext", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"noext", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    // A default time_point, the clock's epoch, stands for a modification time that is not known.
    ServeContent(request("GET", {}), r, c.name, Clock::time_point{},
                 std::make_shared<StringReader>(c.data));
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    EXPECT_FALSE(r.headers.Has("Last-Modified"));  // unknown time
  }

  // A type set by the caller beforehand outranks both the extension and the content.
  Response preset;
  preset.headers.Set("Content-Type", "image/webp");
  ServeContent(request("GET", {}), preset, "a.png", kModTime, std::make_shared<StringReader>("x"));
  EXPECT_EQ(preset.headers.Get("Content-Type"), "image/webp");
}

TEST(HTTPDate, FormatsAndParsesEveryForm) {
  EXPECT_EQ(FormatHTTPDate(kModTime), kModText);
  // The three date forms HTTP knows: the current one, the older one with a two-digit year, where
  // 94 has to become 1994, and that of C's asctime, which pads the day with a space.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(form);
    auto t = ParseHTTPDate(form);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, kModTime);
  }
  // The whole string has to be a date; a valid beginning is not enough.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
  EXPECT_FALSE(ParseHTTPDate(""));
}

// Builds a fresh tree for each test: "root" is what gets served, and secret.txt lies beside it,
// where no request may reach.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal after it
    // clears what an aborted run with the same id left behind.
    base_ = fs::temp_directory_path() / ("httpd-dir-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "root" / "empty");
    write(base_ / "root" / "a.txt", "file a");
    write(base_ / "root" / "sub" / "index.html", "<p>index</p>");
    write(base_ / "secret.txt", "secret");
    // Two ways out of the root, a link to a file and one to a directory. The link "in" is
    // relative, so it resolves within root and must keep working.
    fs::create_symlink(base_ / "secret.txt", base_ / "root" / "out");
    fs::create_symlink(base_, base_ / "root" / "outdir");
    fs::create_symlink("a.txt", base_ / "root" / "in");
  }
  void TearDown() override { fs::remove_all(base_); }

  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // can be read right after.
  static void write(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }

  fs::path base_;
};

TEST_F(DirTest, ServesBelowTheRootOnly) {
  auto h = DirHandler((base_ / "root").string(), "/static/");
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // A directory is served by its index.html, with or without the final slash, and is not found
  // without one. An encoded slash is refused even when it stays inside: "sub%2Findex.html"
  // unescapes to an existing file, so only the raw target can tell the two apart. Every refusal
  // looks like a missing file, so the answer does not reveal what exists outside.
  const Case cases[] = {
      {"/static/a.txt", 200, "file a"},
      {"/static/./a.txt", 200, "file a"},
      {"/static/%61.txt", 200, "file a"},
      {"/static/in", 200, "file a"},  // a link that stays inside
      {"/static/sub/", 200, "<p>index</p>"},
      {"/static/sub", 200, "<p>index</p>"},
      {"/static/empty/", 404, "404 page not found\n"},
      {"/static/missing", 404, "404 page not found\n"},
      {"/static/a.txt/", 404, "404 page not found\n"},
      {"/static/../secret.txt", 404, "404 page not found\n"},
      {"/static/sub/../../secret.txt", 404, "404 page not found\n"},
      {"/static/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/static/..%2fsecret.txt", 404, "404 page not found\n"},
      {"/static/sub%2Findex.html", 404, "404 page not found\n"},
      {"/static/..%5csecret.txt", 404, "404 page not found\n"},
      {"/static/out", 404, "404 page not found\n"},
      {"/static/outdir/secret.txt", 404, "404 page not found\n"},
      {"/static/a.txt%00.png", 404, "404 page not found\n"},
      {"/other/a.txt", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = request("GET", {}, c.target);
    Response res;
    h->ServeHTTP(req, res);
    EXPECT_EQ(res.status, c.status);
    // Compares the body as well as the status, so leaked file content would show even under a 404.
    EXPECT_EQ(bodyOf(res), c.body);
  }
}

TEST_F(DirTest, FileHandlerServesOneFile) {
  // The handler is bound to its file and ignores the request path, which is just "/" here.
  auto page = FileHandler((base_ / "root" / "sub" / "index.html").string());
  Request req = request("GET", {});
  Response res;
  page->ServeHTTP(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(bodyOf(res), "<p>index</p>");
  EXPECT_TRUE(res.headers.Has("Last-Modified"));

  // Creating a handler for a file that does not exist succeeds; the absence shows as a 404 when a
  // request comes.
  auto missing = FileHandler((base_ / "nope.html").string());
  Response gone;
  missing->ServeHTTP(req, gone);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
}

}  // namespace
}  // namespace httpd
