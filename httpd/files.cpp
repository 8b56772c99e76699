/*
 * Serves files and other readable content over HTTP, with conditional requests and single byte
 * ranges. The directory handler maps a request path to a canonical path below its root and passes
 * it to ServeFile, which opens the file and hands reader, name and modification time to
 * ServeContent. That function settles the preconditions first, then the content type, then the
 * range, and finally attaches the reader as a stream instead of loading the body. Open failures
 * carry a shared error object as their cause, from which the status code is chosen.
 */
#include "httpd/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/strings.hpp"
#include "httpd/content_type.hpp"

namespace httpd {
namespace {

// One shared object that OpenFile attaches as a cause and err.Is looks for, so the test does not
// depend on message text.
const base::Error& notFoundError() {
  static const base::Error err("file does not exist");
  return err;
}
const base::Error& forbiddenError() {
  static const base::Error err("permission denied");
  return err;
}

// Owns the descriptor and closes it when the last holder of the reader lets go.
class FileReader final : public BodyReader {
 public:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileReader() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  base::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) override {
    for (;;) {
      // pread takes its own offset and leaves the descriptor's position alone, so reads do not
      // disturb one another. It may return fewer bytes than asked for, and 0 at the end of the
      // file.
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      // A signal can interrupt the read before any data arrives; that is a retry, not an error.
      if (errno != EINTR) return base::Fail(base::SystemError("read", errno));
    }
  }

 private:
  int fd_;
  uint64_t size_;
};

// Entity tags compare without "W/" and without their quotes: clients send
// back what they were given, and some servers hand out bare tags.
std::string_view bareTag(std::string_view t, bool* weak = nullptr) {
  t = base::TrimBlanks(t);
  bool w = base::StartsWithFoldASCII(t, "W/");
  if (w) t.remove_prefix(2);
  if (weak) *weak = w;
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  // W/"abc" ends up as abc with weak set.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// True when the list in an If-Match / If-None-Match header names `etag`.
bool tagListMatches(std::string_view list, std::string_view etag, bool strong) {
  // The star matches even when the response has no tag, so it must come before the empty check.
  if (base::TrimBlanks(list) == "*") return true;
  if (etag.empty()) return false;
  bool ownWeak = false;
  std::string_view own = bareTag(etag, &ownWeak);
  // A strong comparison fails if either side is weak; the loop below skips weak items for the same
  // reason.
  if (strong && ownWeak) return false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    bool weak = false;
    std::string_view tag = bareTag(item, &weak);
    if (tag.empty() || (strong && weak)) continue;
    if (tag == own) return true;
  }
  return false;
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow.
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};
// kIgnore leads to the whole body with 200, kOne to 206 and kUnsatisfiable to 416.
enum class RangeResult { kIgnore, kOne, kUnsatisfiable };

// Reads a Range header. Only one range of bytes is served; anything else
// (other units, several ranges, bad syntax) is answered with the whole body.
RangeResult parseRange(std::string_view header, uint64_t size, ByteRange& out) {
  header = base::TrimBlanks(header);
  if (!base::StartsWithFoldASCII(header, "bytes=")) return RangeResult::kIgnore;
  std::string_view rangeSet = base::TrimBlanks(header.substr(6));
  if (rangeSet.find(',') != std::string_view::npos) return RangeResult::kIgnore;
  auto dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return RangeResult::kIgnore;
  std::string_view first = base::TrimBlanks(rangeSet.substr(0, dash));
  std::string_view last = base::TrimBlanks(rangeSet.substr(dash + 1));
  if (first.empty()) {
    auto n = parseNumber(last);
    if (!n) return RangeResult::kIgnore;
    if (*n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // A suffix range counts from the end: "-500" of 1200 bytes starts at 700. One longer than the
    // content is cut to all of it.
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeResult::kOne;
  }
  auto a = parseNumber(first);
  if (!a) return RangeResult::kIgnore;
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto b = parseNumber(last);
    // An end before the start is bad syntax, not an unsatisfiable range, so the header is ignored.
    if (!b || *b < *a) return RangeResult::kIgnore;
    // An end past the content is cut to the last byte: "1000-5000" of 1200 bytes gives 1000 to
    // 1199, a length of 200.
    end = std::min(end, *b);
  }
  // Must come before the subtraction below, which would wrap for a start beyond the end. It also
  // catches empty content, where every start is too large.
  if (*a >= size) return RangeResult::kUnsatisfiable;
  out = {*a, end - *a + 1};
  return RangeResult::kOne;
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

void notModified(Response& res) {
  res.status = 304;
  res.body.clear();
  res.stream.reset();
  res.headers.Del("Content-Type");
  res.headers.Del("Content-Length");
  // With an ETag present the client already has the more exact validator, so the date is left out.
  if (res.headers.Has("ETag")) res.headers.Del("Last-Modified");
}

// True when `path` is `root` or lies below it (both canonical).
bool within(const std::string& root, const std::string& path) {
  // The general test looks for a slash right after the root, which fails for "/": in "/etc" that
  // character is "e".
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// realpath resolves symbolic links and dot segments and fails when the path does not exist, so an
// empty result also covers missing files.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

void serveOpenError(Response& res, const base::Error& err) {
  if (err.Is(notFoundError()))
    NotFound(res);
  else if (err.Is(forbiddenError()))
    res.Text(403, "403 Forbidden\n");
  else
    res.Text(500, "500 Internal Server Error\n");
}

class FileHandlerImpl final : public Handler {
 public:
  explicit FileHandlerImpl(std::string path) : path_(std::move(path)) {}
  void ServeHTTP(Request& req, Response& res) override { ServeFile(req, res, path_); }

 private:
  std::string path_;
};

// Strips prefix from the request path and looks up the rest below root: with prefix "/static/",
// "/static/a.css" becomes "a.css". Refusals made here are plain 404s, like a missing file.
class DirHandlerImpl final : public Handler {
 public:
  DirHandlerImpl(std::string root, std::string prefix)
      : root_(std::move(root)), prefix_(std::move(prefix)) {}

  void ServeHTTP(Request& req, Response& res) override {
    if (!req.path.starts_with(prefix_)) return NotFound(res);
    std::string_view rel = std::string_view(req.path).substr(prefix_.size());
    // Decoded slashes and backslashes would hide ".." segments from the check
    // below on some paths; refuse them outright.
    std::string_view rawPath = std::string_view(req.target).substr(0, req.target.find('?'));
    // Lowercased so that one search finds both %2f and %2F.
    std::string rawLower = base::ToLowerASCII(rawPath);
    if (rawLower.find("%2f") != std::string::npos || rawLower.find("%5c") != std::string::npos ||
        rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
      return NotFound(res);
    for (std::string_view rest = rel; !rest.empty();) {
      auto slash = rest.find('/');
      // Whole segments are compared, so "a/../b" is refused while a name like "..a" passes.
      if (rest.substr(0, slash) == "..") return NotFound(res);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // Resolved on each request, so a root that is a symbolic link may be pointed elsewhere while
    // the server runs. The comparison below needs both sides canonical.
    auto root = canonical(root_);
    if (!root) return NotFound(res);
    auto real = canonical(*root + "/" + std::string(rel));
    // A symbolic link below the root that leads outside it resolves to its target and is refused
    // here.
    if (!real || !within(*root, *real)) return NotFound(res);
    struct stat st;
    if (::stat(real->c_str(), &st) != 0) return NotFound(res);
    if (S_ISDIR(st.st_mode)) {
      real = canonical(*real + "/index.html");
      // The index file may itself be a link, so its resolved path is tested again.
      if (!real || !within(*root, *real)) return NotFound(res);
    }
    ServeFile(req, res, *real);
  }

 private:
  std::string root_, prefix_;
};

}  // namespace

base::Result<size_t> StringReader::ReadAt(uint64_t offset, std::span<char> buf) {
  // Guards the subtraction below, which would wrap for an offset past the end. Zero bytes signal
  // the end.
  if (offset >= data_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

bool IsNotFound(const base::Error& err) { return err.Is(notFoundError()); }

base::Result<OpenedFile> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the text may change errno.
    int e = errno;
    std::string text = "open " + path + ": " + std::strerror(e);
    // ENOTDIR arises when a file is used as a directory, as in "a.txt/b"; to a client that is just
    // as absent.
    if (e == ENOENT || e == ENOTDIR) return base::Fail(base::Error(text, notFoundError()));
    if (e == EACCES || e == EPERM) return base::Fail(base::Error(text, forbiddenError()));
    return base::Fail(text);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    std::string text = "stat " + path + ": " + std::strerror(errno);
    ::close(fd);
    return base::Fail(text);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Directories, devices and the like count as missing, which ServeFile turns into a 404.
    return base::Fail(base::Error("open " + path + ": not a regular file", notFoundError()));
  }
  OpenedFile f;
  // The reader takes over the descriptor here; the error paths above close it themselves. The size
  // is the one at opening and is not refreshed.
  f.reader = std::make_shared<FileReader>(fd, static_cast<uint64_t>(st.st_size));
  f.modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

void ServeContent(const Request& req, Response& res, std::string_view name,
                  Clock::time_point modTime, std::shared_ptr<BodyReader> content) {
  const uint64_t size = content->Size();
  // A time at or before the Unix epoch counts as unknown: no Last-Modified is sent and the date
  // conditions are skipped.
  const bool knownTime = UnixSeconds(modTime) > 0;
  // The tag comes from the caller, who must set the ETag header before this call. Without one,
  // If-Match succeeds just for "*".
  const std::string etag(res.headers.Get("ETag"));
  if (knownTime) res.headers.Set("Last-Modified", FormatHTTPDate(modTime));

  // Preconditions, in the order HTTP gives them.
  if (auto im = req.headers.Get("If-Match"); !im.empty()) {
    if (!tagListMatches(im, etag, true)) return res.Text(412, "412 Precondition Failed\n");
  } else if (auto ius = ParseHTTPDate(req.headers.Get("If-Unmodified-Since"));
             ius && knownTime && UnixSeconds(modTime) > UnixSeconds(*ius)) {
    return res.Text(412, "412 Precondition Failed\n");
  }
  // When this header is present, If-Modified-Since is not looked at, even if no tag matches.
  if (auto inm = req.headers.Get("If-None-Match"); !inm.empty()) {
    if (tagListMatches(inm, etag, false)) {
      if (isGetOrHead(req)) return notModified(res);
      return res.Text(412, "412 Precondition Failed\n");
    }
  } else if (isGetOrHead(req) && knownTime) {
    auto ims = ParseHTTPDate(req.headers.Get("If-Modified-Since"));
    // HTTP dates carry whole seconds, so both sides are cut to seconds; otherwise a file changed
    // at 10.5 s would seem newer than its own Last-Modified.
    if (ims && UnixSeconds(modTime) <= UnixSeconds(*ims)) return notModified(res);
  }

  // A type set by the caller wins, then the name's extension, then the first bytes of the content.
  if (!res.headers.Has("Content-Type")) {
    std::string type;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos)
      type = TypeByExtension(name.substr(dot));
    if (type.empty()) {
      std::string head(std::min<uint64_t>(kSniffBytes, size), '\0');
      auto got = content->ReadAt(0, std::span<char>(head));
      if (!got) return res.Text(500, "500 Internal Server Error\n");
      // The read may return less than asked for; the unused zero bytes must not affect the guess.
      head.resize(*got);
      type = DetectContentType(head);
    }
    res.headers.Set("Content-Type", type);
  }
  res.headers.Set("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  res.status = 200;
  std::string_view rangeHeader = req.headers.Get("Range");
  if (!rangeHeader.empty() && isGetOrHead(req)) {
    bool useRange = true;
    if (auto ir = base::TrimBlanks(req.headers.Get("If-Range")); !ir.empty()) {
      // A quote or W/ marks an entity tag; anything else is read as a date. When the condition
      // does not hold, the whole body is sent with 200, so the client does not join parts of
      // different versions.
      if (ir.front() == '"' || ir.starts_with("W/")) {
        bool weak = false;
        auto tag = bareTag(ir, &weak);
        bool ownWeak = false;
        // Both tags must be strong, since weakly equal content may differ in its bytes.
        useRange = !weak && !etag.empty() && bareTag(etag, &ownWeak) == tag && !ownWeak;
      } else {
        auto when = ParseHTTPDate(ir);
        useRange = when && knownTime && UnixSeconds(*when) == UnixSeconds(modTime);
      }
    }
    if (useRange) {
      ByteRange r;
      switch (parseRange(rangeHeader, size, r)) {
        case RangeResult::kUnsatisfiable:
          // Tells the client the real size so that it can ask again with a range that fits.
          res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
          return res.Text(416, "invalid range: failed to overlap\n");
        case RangeResult::kOne:
          range = r;
          res.status = 206;
          // The end is inclusive, hence the minus one: start 700 and length 500 of 1200 bytes give
          // "bytes 700-1199/1200".
          res.headers.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                               std::to_string(r.start + r.length - 1) + "/" +
                                               std::to_string(size));
          break;
        case RangeResult::kIgnore:
          break;
      }
    }
  }
  res.body.clear();
  res.stream = std::move(content);
  res.streamOffset = range.start;
  res.streamLength = range.length;
  res.headers.Set("Content-Length", std::to_string(range.length));
  // The headers, Content-Length among them, stay the same as for GET.
  if (req.method == "HEAD") res.headOnly = true;
}

// Uses path as given, without testing what it lies below; DirHandlerImpl does that before it
// calls.
void ServeFile(const Request& req, Response& res, const std::string& path) {
  std::string target = path;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) target += "/index.html";
  auto f = OpenFile(target);
  if (!f) return serveOpenError(res, f.error());
  std::string_view name = target;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Size and time both come from the opened descriptor, so they describe the file being sent even
  // if the path is replaced meanwhile.
  ServeContent(req, res, name, f->modTime, std::move(f->reader));
}

std::shared_ptr<Handler> FileHandler(std::string path) {
  return std::make_shared<FileHandlerImpl>(std::move(path));
}

std::shared_ptr<Handler> DirHandler(std::string root, std::string prefix) {
  return std::make_shared<DirHandlerImpl>(std::move(root), std::move(prefix));
}

}  // namespace httpd
