// The blob server without a network: the path rule, extensions, and the
// handlers against an in-memory index and hooks and made-up bodies.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "blossom/blob_path.hpp"
#include "blossom/extension.hpp"
#include "blossom/index.hpp"
#include "blossom/server.hpp"
#include "httpd/files.hpp"
#include "httpd/router.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"

namespace blossom {
namespace {

using namespace std::chrono_literals;

const std::string kHash = "b1674191a88ec5cdd733e4240a81803105dc412d6c6708d53ab94fc248f4f553";

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string authHeader(nostr::Tags tags) {
  static const nostr::SecretKey sk =
      *nostr::SecretKeyFromHex("0000000000000000000000000000000000000000000000000000000000000005");
  nostr::Event e;
  e.kind = 24242;
  e.createdAt = nostr::Now();
  tags.push_back({"expiration", std::to_string(nostr::Now() + 60)});
  e.tags = std::move(tags);
  EXPECT_TRUE(nostr::Sign(e, sk));
  return "Nostr " + base64(nostr::MarshalJSON(e));
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : out) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The first 50 bytes of a ZIP file holding one small text file.
const std::string kZipHead = fromHex(
    "504b0304140000000000547e945d20303a36060000000600000005000000612e74787468656c6c6f0a504b01"
    "021403140000");

TEST(BlobPath, RoutingAndParsing) {
  const std::string h = kHash;
  struct Case {
    std::string path;
    bool routed;
    std::optional<BlobPath> parsed;
  };
  const Case cases[] = {
      {"/" + h, true, BlobPath{h, ""}},
      {"/" + h + ".png", true, BlobPath{h, "png"}},
      {"/" + h + ".tar.gz", true, BlobPath{h, "tar.gz"}},
      {"/" + h + ".", true, BlobPath{h, ""}},
      {"/" + h.substr(1), false, std::nullopt},
      {"/" + h + "a", false, std::nullopt},
      {"/" + h + "a.png", false, std::nullopt},
      {"/" + h + "/x", false, std::nullopt},
      {"/" + h + ".png/x", false, std::nullopt},
      {"/" + h.substr(2) + "..", false, std::nullopt},
      {"/" + h.substr(0, 63) + ".png", false, std::nullopt},
      // Routed, but not a hash this server names files by.
      {"/" + std::string(64, 'A'), true, std::nullopt},
      {"/" + h.substr(1) + std::string(1, '\0'), true, std::nullopt},
      {"/" + h.substr(1) + "\\", true, std::nullopt},
      {"/" + h.substr(1) + " .png", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsBlobPath(c.path), c.routed);
    auto got = ParseBlobPath(c.path);
    if (!c.routed) continue;  // handlers parse only routed paths
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (got) {
      EXPECT_EQ(got->sha256, c.parsed->sha256);
      EXPECT_EQ(got->ext, c.parsed->ext);
    }
  }
}

TEST(BlobExtension, FromTypeAndFromBytes) {
  const std::pair<const char*, const char*> types[] = {
      {"", ""},
      {"image/gif", ".gif"},
      {"image/png", ".png"},
      {"video/mp4", ".mp4"},
      {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},
      {"application/vnd.android.package-archive", ".apk"},
      {"application/zip", ".zip"},
      {"video/quicktime", ".mov"},
      {"text/html; charset=utf-8", ".htm"},
      {"application/x-nothing-like-this", ""},
  };
  for (const auto& [type, ext] : types) EXPECT_EQ(GetExtension(type), ext) << type;

  const std::pair<std::string, const char*> heads[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), ".png"},
      {"GIF89a" + std::string(20, '\0'), ".gif"},
      {kZipHead, ".zip"},
      {"<html><body>hello</body></html>", ""},  // text is no format
      {"just some words", ""},
      {"", ""},
  };
  for (const auto& [head, ext] : heads) EXPECT_EQ(DetectExtension(head), ext) << head;
}

// An index in memory. Keeping is slow between its check and its record, so
// that unserialised check-then-keep steps would interleave.
class MemoryIndex final : public BlobIndex {
 public:
  explicit MemoryIndex(std::string serviceURL) : serviceURL_(std::move(serviceURL)) {}

  base::Status Delete(const std::string& sha256, const nostr::PubKey& owner) override {
    std::lock_guard lock(mu_);
    std::erase_if(records_,
                  [&](const Record& r) { return r.d.SHA256 == sha256 && r.owner == owner; });
    return {};
  }
  base::Result<std::optional<BlobDescriptor>> Get(const std::string& sha256) override {
    std::lock_guard lock(mu_);
    for (const Record& r : records_)
      if (r.d.SHA256 == sha256) return std::optional<BlobDescriptor>(r.d);
    return std::optional<BlobDescriptor>();
  }
  base::Status Keep(const BlobDescriptor& d, const nostr::PubKey& owner) override {
    {
      std::lock_guard lock(mu_);
      for (const Record& r : records_)
        if (r.d.SHA256 == d.SHA256 && r.owner == owner) return {};
    }
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(mu_);
    records_.push_back({d, owner});
    return {};
  }
  void List(const nostr::PubKey& owner, const DescriptorVisitor& visit) override {
    std::vector<BlobDescriptor> mine;
    {
      std::lock_guard lock(mu_);
      for (const Record& r : records_)
        if (r.owner == owner) mine.push_back(r.d);
    }
    for (const BlobDescriptor& d : mine)
      if (!visit(d)) return;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return records_.size();
  }

 private:
  struct Record {
    BlobDescriptor d;
    nostr::PubKey owner;
  };
  std::string serviceURL_;
  std::mutex mu_;
  std::vector<Record> records_;
};

// A body given in fixed pieces, then an end or an error; it records how
// many bytes were taken from it.
class PieceBody final : public httpd::BodyStream {
 public:
  PieceBody(std::vector<std::string> pieces, std::string error = "")
      : pieces_(std::move(pieces)), error_(std::move(error)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (next_ == pieces_.size()) {
      if (!error_.empty()) return base::Fail(error_);
      return size_t{0};
    }
    std::string& p = pieces_[next_];
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) ++next_;
    taken += n;
    return n;
  }
  size_t taken = 0;

 private:
  std::vector<std::string> pieces_;
  std::string error_;
  size_t next_ = 0;
};

// Blobs in memory.
class MemoryBlobs {
 public:
  class Writer final : public BlobWriter {
   public:
    Writer(MemoryBlobs& owner) : owner_(owner) {}
    base::Status Write(std::string_view bytes) override {
      data_.append(bytes);
      return {};
    }
    base::Status Commit(const std::string& sha256, const std::string&) override {
      if (owner_.failCommit) return base::Fail("disk full");
      std::lock_guard lock(owner_.mu);
      owner_.files[sha256] = data_;
      return {};
    }

   private:
    MemoryBlobs& owner_;
    std::string data_;
  };
  std::mutex mu;
  std::map<std::string, std::string> files;
  bool failCommit = false;
};

class BlossomHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.ServiceURL = "https://media.example";
    server_.Store = index_;
    server_.StoreBlob = [this]() -> base::Result<std::unique_ptr<BlobWriter>> {
      return std::make_unique<MemoryBlobs::Writer>(blobs_);
    };
    server_.RejectUpload = [this](const Auth&, int64_t size, const std::string& ext) {
      std::lock_guard lock(mu_);
      vetoed_ = {size, ext};
      return size > 1000 ? Rejection{true, "too big for tests", 413} : Rejection{};
    };
  }

  httpd::Response upload(std::shared_ptr<httpd::BodyStream> body, std::string length,
                         std::string type = "", nostr::Tags tags = {{"t", "upload"}}) {
    httpd::Request req;
    req.method = "PUT";
    req.path = "/upload";
    req.headers.Set("Authorization", authHeader(std::move(tags)));
    if (!length.empty()) req.headers.Set("Content-Length", length);
    if (!type.empty()) req.headers.Set("Content-Type", type);
    req.bodyStream = std::move(body);
    httpd::Response res;
    EXPECT_TRUE(server_.Serve(req, res));
    return res;
  }

  // A request on `path` with `headers` (Authorization among them, if any).
  httpd::Response serve(const char* method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers) {
    httpd::Request req;
    req.method = method;
    req.path = std::move(path);
    for (const auto& [name, value] : headers) req.headers.Set(name, value);
    httpd::Response res;
    EXPECT_TRUE(server_.Serve(req, res));
    return res;
  }

  std::mutex mu_;
  std::pair<int64_t, std::string> vetoed_;
  std::shared_ptr<MemoryIndex> index_ = std::make_shared<MemoryIndex>("https://media.example");
  MemoryBlobs blobs_;
  BlossomServer server_;
};

TEST_F(BlossomHandlers, UploadBodyAndLengthDisagreements) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string error;
    std::string length;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"longer",
       {"0123456789", "abc"},
       "",
       "10",
       400,
       "file is bigger than was specified in Content-Length"},
      {"shorter", {"012", "3"}, "", "10", 400, "got a 4 bytes but Content-Length said 10"},
      {"no length", {"0123"}, "", "", 400, "missing \"Content-Length\" header"},
      {"zero length", {}, "", "0", 400, "missing \"Content-Length\" header"},
      {"negative length", {"0123"}, "", "-4", 400, "missing \"Content-Length\" header"},
      {"failing at once",
       {},
       "connection reset",
       "10",
       400,
       "failed to read initial bytes of upload body: connection reset"},
      {"failing later",
       {std::string(60, 'a')},
       "unexpected EOF",
       "100",
       400,
       "failed to read upload body: unexpected EOF"},
      {"vetoed", {"abc"}, "", "5000", 413, "too big for tests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = upload(std::make_shared<PieceBody>(c.pieces, c.error), c.length);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("X-Reason"), c.reason);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(index_->Size(), 0u);
  EXPECT_TRUE(blobs_.files.empty());
}

// A size the veto refuses takes nothing of the body; one it accepts is
// asked again with the type of the first 50 bytes before the rest is read.
TEST_F(BlossomHandlers, TheVetoSeesTheDeclaredSizeFirst) {
  auto big = std::make_shared<PieceBody>(std::vector<std::string>{std::string(5000, 'z')});
  auto res = upload(big, "5000", "image/png");
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.headers.Get("X-Reason"), "too big for tests");
  EXPECT_EQ(big->taken, 0u);
  EXPECT_EQ(vetoed_, (std::pair<int64_t, std::string>{5000, ".png"}));

  const std::string gif = "GIF89a" + std::string(500, 'g');
  std::vector<std::pair<int64_t, std::string>> seen;
  server_.RejectUpload = [&](const Auth&, int64_t size, const std::string& ext) {
    seen.emplace_back(size, ext);
    return ext == ".gif" ? Rejection{true, "no gifs", 415} : Rejection{};
  };
  auto body = std::make_shared<PieceBody>(std::vector<std::string>{gif});
  res = upload(body, std::to_string(gif.size()), "image/png");
  EXPECT_EQ(res.status, 415);
  EXPECT_EQ(body->taken, 50u);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{{506, ".png"}, {506, ".gif"}}));
}

// A token that names blobs is good for those blobs only: a token made for
// another server's blob cannot store other bytes here.
TEST_F(BlossomHandlers, AnUploadMustBeABlobItsTokenNames) {
  const std::string bytes = "the bytes of this upload";
  const std::string hash = sha256Hex(bytes);
  const std::string other = sha256Hex("other bytes");
  const std::string kMismatch = "blob hash does not match any \"x\" tag in authorization event";
  struct Case {
    const char* name;
    nostr::Tags tags;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"another blob's hash", {{"t", "upload"}, {"x", other}}, 403, kMismatch},
      {"a hash in upper case", {{"t", "upload"}, {"x", base::ToUpperASCII(hash)}}, 403, kMismatch},
      {"a media token for another blob", {{"t", "media"}, {"x", other}}, 403, kMismatch},
      {"this blob's hash", {{"t", "upload"}, {"x", hash}}, 200, ""},
      {"this blob's hash beside another", {{"t", "upload"}, {"x", other}, {"x", hash}}, 200, ""},
      {"no hash at all", {{"t", "upload"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t records = index_->Size();
    auto res = upload(std::make_shared<PieceBody>(std::vector<std::string>{bytes}),
                      std::to_string(bytes.size()), "", c.tags);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("X-Reason"), c.reason);
    if (c.status == 200) {
      // Every case has the same signer: one record in all.
      EXPECT_EQ(index_->Size(), 1u);
    } else {
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(index_->Size(), records);
      EXPECT_FALSE(blobs_.files.contains(hash));
    }
  }
}

// The pre-check asks the same of the hash the client declares (X-SHA-256),
// so that a client learns of a wrong token before it sends the bytes.
TEST_F(BlossomHandlers, ThePreCheckComparesTheDeclaredHash) {
  const std::string hash = sha256Hex("declared");
  const std::string other = sha256Hex("other");
  const std::string kMismatch = "blob hash does not match any \"x\" tag in authorization event";
  struct Case {
    const char* name;
    nostr::Tags tags;
    std::string declared;  // X-SHA-256, none when empty
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"another blob's hash", {{"t", "upload"}, {"x", other}}, hash, 403, kMismatch},
      {"a media token for another blob", {{"t", "media"}, {"x", other}}, hash, 403, kMismatch},
      {"this blob's hash", {{"t", "upload"}, {"x", other}, {"x", hash}}, hash, 200, ""},
      {"no hash declared", {{"t", "upload"}, {"x", other}}, "", 200, ""},
      {"no hash in the token", {{"t", "upload"}}, hash, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", authHeader(c.tags)}, {"X-Content-Length", "10"}};
    if (!c.declared.empty()) headers.emplace_back("X-SHA-256", c.declared);
    auto res = serve("HEAD", "/upload", headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("X-Reason"), c.reason);
  }
}

// BUD-05 clients sign their uploads with ["t", "media"]; /media sends them
// on to /upload, which takes the token as an upload token. Other verbs
// stay refused.
TEST_F(BlossomHandlers, AMediaTokenUploads) {
  const std::string bytes = "a picture, as far as this test knows";
  const std::string hash = sha256Hex(bytes);
  auto res = upload(std::make_shared<PieceBody>(std::vector<std::string>{bytes}),
                    std::to_string(bytes.size()), "image/gif", {{"t", "media"}, {"x", hash}});
  ASSERT_EQ(res.status, 200) << res.headers.Get("X-Reason");
  EXPECT_EQ(res.body.substr(0, res.body.find(",\"uploaded\"")),
            "{\"url\":\"https://media.example/" + hash + ".gif\",\"sha256\":\"" + hash +
                "\",\"size\":" + std::to_string(bytes.size()) + ",\"type\":\"image/gif\"");
  EXPECT_EQ(blobs_.files[hash], bytes);

  auto check = serve("HEAD", "/upload",
                     {{"Authorization", authHeader({{"t", "media"}})}, {"X-Content-Length", "10"}});
  EXPECT_EQ(check.status, 200) << check.headers.Get("X-Reason");

  for (const char* verb : {"get", "list", "delete", "Media"}) {
    SCOPED_TRACE(verb);
    auto refused = upload(std::make_shared<PieceBody>(std::vector<std::string>{bytes}),
                          std::to_string(bytes.size()), "", {{"t", verb}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.headers.Get("X-Reason"), "invalid \"Authorization\" event \"t\" tag");
    auto refusedCheck = serve("HEAD", "/upload", {{"Authorization", authHeader({{"t", verb}})}});
    EXPECT_EQ(refusedCheck.status, 403);
    EXPECT_EQ(refusedCheck.headers.Get("X-Reason"), "invalid \"Authorization\" event \"t\" tag");
  }
  // A mirror stays an upload token's.
  auto mirror = serve("PUT", "/mirror", {{"Authorization", authHeader({{"t", "media"}})}});
  EXPECT_EQ(mirror.status, 403);
  EXPECT_EQ(mirror.headers.Get("X-Reason"), "invalid \"Authorization\" event \"t\" tag");
}

// A body sent to /media comes again to /upload after the redirect: the
// first copy is read to its end and dropped, and a size the upload veto
// refuses is refused at once, or as soon as the body grows past it.
TEST_F(BlossomHandlers, MediaReadsAndDropsTheBodyWithinTheVeto) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string length;  // Content-Length, empty for a chunked body
    int status;
    std::string reason;
    size_t taken;  // bytes read from the body
  };
  const std::string kb(600, 'a');
  const Case cases[] = {
      {"within the bound", {kb, "b"}, "601", 307, "", 601},
      {"declared too large", {kb, kb}, "1200", 413, "too big for tests", 0},
      {"grows too large", {kb, kb}, "", 413, "too big for tests", 1200},
      {"no body", {}, "", 307, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::Request req;
    req.method = "PUT";
    req.path = "/media";
    req.headers.Set("Authorization", authHeader({{"t", "media"}}));
    if (!c.length.empty()) req.headers.Set("Content-Length", c.length);
    auto body = std::make_shared<PieceBody>(c.pieces);
    if (!c.pieces.empty()) req.bodyStream = body;
    httpd::Response res;
    ASSERT_TRUE(server_.Serve(req, res));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("X-Reason"), c.reason);
    EXPECT_EQ(res.headers.Get("Location"), c.status == 307 ? "/upload" : "");
    EXPECT_EQ(body->taken, c.taken);
  }
  EXPECT_TRUE(blobs_.files.empty());
}

// The existence probe answers what a download would: the same token rules
// and the same veto, so that a closed server tells a stranger nothing of
// what it holds.
TEST_F(BlossomHandlers, TheProbeIsVettedAsADownload) {
  ASSERT_EQ(upload(std::make_shared<PieceBody>(std::vector<std::string>{"abc"}), "3").status, 200);
  const std::string hash = sha256Hex("abc");
  server_.LoadBlob = [this](const std::string& sha256,
                            const std::string&) -> base::Result<LoadedBlob> {
    std::lock_guard lock(blobs_.mu);
    auto it = blobs_.files.find(sha256);
    if (it == blobs_.files.end()) return base::Fail("no such file");
    return LoadedBlob{std::make_shared<httpd::StringReader>(it->second), ""};
  };
  std::vector<bool> sawAuth;
  server_.RejectGet = [&](const Auth& auth, const std::string&, const std::string&) {
    sawAuth.push_back(auth.has_value());
    return auth ? Rejection{} : Rejection{true, "sign first", 401};
  };
  struct Case {
    const char* name;
    std::string path;
    std::string auth;  // none when empty
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"no token", "/" + hash, "", 401, "sign first"},
      {"a get token for the blob", "/" + hash, authHeader({{"t", "get"}, {"x", hash}}), 200, ""},
      {"a get token for the server", "/" + hash + ".txt",
       authHeader({{"t", "get"}, {"server", "https://media.example"}}), 200, ""},
      {"a get token for a missing blob", "/" + kHash, authHeader({{"t", "get"}, {"x", kHash}}), 404,
       "file not found"},
      {"another verb", "/" + hash, authHeader({{"t", "upload"}, {"x", hash}}), 403,
       "invalid \"Authorization\" event \"t\" tag"},
      {"another blob", "/" + hash, authHeader({{"t", "get"}, {"x", kHash}}), 403,
       "invalid \"Authorization\" event \"x\" or \"server\" tag"},
      {"a broken token", "/" + hash, "Nostr !!!!", 400, "invalid base64 token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    for (const char* method : {"HEAD", "GET"}) {
      SCOPED_TRACE(method);
      auto res = serve(method, c.path, headers);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.headers.Get("X-Reason"), c.reason);
      if (std::string(method) == "HEAD" && c.status == 200) {
        EXPECT_EQ(res.headers.Get("Content-Length"), "3");
        EXPECT_EQ(res.headers.Get("Content-Type"), "application/octet-stream");
      }
    }
  }
  // The veto saw each request that passed the token rules, probe and
  // download alike.
  EXPECT_EQ(sawAuth, (std::vector<bool>{false, false, true, true, true, true, true, true}));
}

TEST_F(BlossomHandlers, ExtensionsOfUploads) {
  const std::string zip = kZipHead + std::string(40, 'q');
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, 'p');
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;
    std::string ext;
    std::string mime;
  };
  const Case cases[] = {
      {"zip declared as apk", zip, "application/vnd.android.package-archive", ".apk",
       "application/vnd.android.package-archive"},
      {"zip declared as nothing", zip, "", ".zip", "application/zip"},
      {"zip declared as a picture", zip, "image/png", ".zip", "application/zip"},
      {"bytes beat the declared type", png, "image/gif", ".png", "image/png"},
      {"text keeps its declared type", "hello there", "image/gif", ".gif", "image/gif"},
      {"nothing known", "hello there, reader", "", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = upload(std::make_shared<PieceBody>(std::vector<std::string>{c.bytes}),
                      std::to_string(c.bytes.size()), c.type);
    ASSERT_EQ(res.status, 200) << res.headers.Get("X-Reason");
    const std::string hash = sha256Hex(c.bytes);
    EXPECT_EQ(res.body.substr(0, res.body.find(",\"uploaded\"")),
              "{\"url\":\"https://media.example/" + hash + c.ext + "\",\"sha256\":\"" + hash +
                  "\",\"size\":" + std::to_string(c.bytes.size()) + ",\"type\":\"" + c.mime + "\"");
    EXPECT_EQ(blobs_.files[hash], c.bytes);
  }
}

TEST_F(BlossomHandlers, AFailedStoreKeepsTheRecord) {
  blobs_.failCommit = true;
  auto res = upload(std::make_shared<PieceBody>(std::vector<std::string>{"abc"}), "3");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.Get("X-Reason"), "failed to save: disk full");
  auto d = server_.Store->Get(sha256Hex("abc"));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Size, 3);
}

TEST_F(BlossomHandlers, ConcurrentUploadsOfOneBlobMakeOneRecord) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto res = upload(std::make_shared<PieceBody>(std::vector<std::string>{"same bytes"}), "10");
      if (res.status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(index_->Size(), 1u);
}

TEST_F(BlossomHandlers, RedirectsMustNameTheHash) {
  ASSERT_EQ(upload(std::make_shared<PieceBody>(std::vector<std::string>{"abc"}), "3").status, 200);
  const std::string hash = sha256Hex("abc");
  struct Case {
    std::string url;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"https://cdn.example/" + hash + ".txt", 307, ""},
      {"https://cdn.example/x?h=" + hash, 307, ""},
      {"https://cdn.example/" + hash + "0", 500, "redirect url doesn't contain the file hash"},
      {"https://cdn.example/a" + hash, 500, "redirect url doesn't contain the file hash"},
      {"https://cdn.example/elsewhere", 500, "redirect url doesn't contain the file hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    server_.LoadBlob = [&](const std::string&, const std::string&) -> base::Result<LoadedBlob> {
      return LoadedBlob{nullptr, c.url};
    };
    httpd::Request req;
    req.method = "GET";
    req.path = "/" + hash;
    httpd::Response res;
    ASSERT_TRUE(server_.Serve(req, res));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("X-Reason"), c.reason);
    if (c.status == 307) {
      EXPECT_EQ(res.headers.Get("Location"), c.url);
      EXPECT_EQ(res.headers.Get("ETag"), hash);
      EXPECT_EQ(res.headers.Get("Cache-Control"), "public, max-age=604800, immutable");
    }
    EXPECT_EQ(res.headers.Get("Content-Security-Policy"), "sandbox");
  }
}

TEST(BlossomRoutes, InFrontOfTheRelaysOwn) {
  httpd::Router previous;
  previous.HandleFunc("/",
                      [](httpd::Request&, httpd::Response& res) { res.Text(200, "relay route"); });
  auto router = InFront(New("https://media.example"), std::move(previous));
  const std::string h = kHash;
  struct Case {
    const char* method;
    std::string path;
    bool blob;  // answered by the blob server
  };
  const Case cases[] = {
      {"PUT", "/upload", true},  {"HEAD", "/upload", true},  {"GET", "/upload", false},
      {"POST", "/media", true},  {"GET", "/media", true},    {"PUT", "/mirror", true},
      {"GET", "/mirror", false}, {"GET", "/list/ab", true},  {"PUT", "/list/ab", false},
      {"GET", "/" + h, true},    {"HEAD", "/" + h, true},    {"DELETE", "/" + h, true},
      {"PUT", "/" + h, false},   {"get", "/" + h, false},    {"GET", "/" + h + "/", false},
      {"PUT", "/report", true},  {"POST", "/report", false}, {"GET", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httpd::Request req;
    req.method = c.method;
    req.path = c.path;
    httpd::Response res;
    router->ServeHTTP(req, res);
    EXPECT_EQ(res.body == "relay route", !c.blob);
    EXPECT_EQ(res.headers.Has("Content-Security-Policy"), c.blob);
    EXPECT_EQ(
        router->BodyLimit(req) == httpd::kStreamBody,
        c.path == "/media" || (c.blob && c.path == "/upload" && c.method == std::string("PUT")));
  }
}

TEST(BlossomReport, Table) {
  static const nostr::SecretKey sk =
      *nostr::SecretKeyFromHex("0000000000000000000000000000000000000000000000000000000000000007");
  auto event = [](nostr::Kind kind) {
    nostr::Event e;
    e.kind = kind;
    e.createdAt = 1700000000;
    e.tags = {{"x", kHash, "malware"}};
    EXPECT_TRUE(nostr::Sign(e, sk));
    return e;
  };
  nostr::Event forged = event(1984);
  forged.content = "changed";
  BlossomServer server;
  std::vector<nostr::Event> received;
  std::string failWith;
  server.ReceiveReport = [&](const nostr::Event& e) -> base::Status {
    if (!failWith.empty()) return base::Fail(failWith);
    received.push_back(e);
    return {};
  };
  struct Case {
    std::string body;
    std::string fail;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {nostr::MarshalJSON(event(1984)), "", 200, ""},
      {"{not json", "", 400, "can't parse event"},
      {nostr::MarshalJSON(event(1)), "", 400, "invalid report event is provided"},
      {nostr::MarshalJSON(forged), "", 400, "invalid report event is provided"},
      {nostr::MarshalJSON(event(1984)), "full", 500, "failed to receive report: full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    failWith = c.fail;
    httpd::Request req;
    req.method = "PUT";
    req.path = "/report";
    req.body = c.body;
    httpd::Response res;
    ASSERT_TRUE(server.Serve(req, res));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("X-Reason"), c.reason);
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].kind, 1984);
  EXPECT_EQ(received[0].tags, (nostr::Tags{{"x", kHash, "malware"}}));
}

}  // namespace
}  // namespace blossom
