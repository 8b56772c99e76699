#include "httpd/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/strings.hpp"

namespace httpd {
namespace {

constexpr size_t kSniffLen = 512;
constexpr const char* kMimeTypesFile = "/etc/mime.types";

const base::Error& notFoundError() {
  static const base::Error err("file does not exist");
  return err;
}
const base::Error& forbiddenError() {
  static const base::Error err("permission denied");
  return err;
}

class FileReader final : public BodyReader {
 public:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileReader() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  base::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(std::string("read: ") + std::strerror(errno));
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
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// True when the list in an If-Match / If-None-Match header names `etag`.
bool tagListMatches(std::string_view list, std::string_view etag, bool strong) {
  if (base::TrimBlanks(list) == "*") return true;
  if (etag.empty()) return false;
  bool ownWeak = false;
  std::string_view own = bareTag(etag, &ownWeak);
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
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};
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
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeResult::kOne;
  }
  auto a = parseNumber(first);
  if (!a) return RangeResult::kIgnore;
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto b = parseNumber(last);
    if (!b || *b < *a) return RangeResult::kIgnore;
    end = std::min(end, *b);
  }
  if (*a >= size) return RangeResult::kUnsatisfiable;
  out = {*a, end - *a + 1};
  return RangeResult::kOne;
}

int64_t seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

void notModified(Response& res) {
  res.status = 304;
  res.body.clear();
  res.stream.reset();
  res.headers.Del("Content-Type");
  res.headers.Del("Content-Length");
  if (res.headers.Has("ETag")) res.headers.Del("Last-Modified");
}

const std::unordered_map<std::string, std::string>& builtinTypes() {
  static const std::unordered_map<std::string, std::string> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

const std::unordered_map<std::string, std::string>& systemTypes() {
  static const std::unordered_map<std::string, std::string>* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    std::ifstream in(kMimeTypesFile);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      if (type.starts_with("text/")) type += "; charset=utf-8";
      while (words >> ext) t->emplace("." + base::ToLowerASCII(ext), type);
    }
    return t;
  }();
  return *table;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// True when `path` is `root` or lies below it (both canonical).
bool within(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && startsWith(path, root) && path[root.size()] == '/');
}

std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

void serveOpenError(Response& res, const base::Error& err) {
  if (err.Is(notFoundError())) NotFound(res);
  else if (err.Is(forbiddenError())) res.Text(403, "403 Forbidden\n");
  else res.Text(500, "500 Internal Server Error\n");
}

class FileHandlerImpl final : public Handler {
 public:
  explicit FileHandlerImpl(std::string path) : path_(std::move(path)) {}
  void ServeHTTP(Request& req, Response& res) override { ServeFile(req, res, path_); }

 private:
  std::string path_;
};

class DirHandlerImpl final : public Handler {
 public:
  DirHandlerImpl(std::string root, std::string prefix)
      : root_(std::move(root)), prefix_(std::move(prefix)) {}

  void ServeHTTP(Request& req, Response& res) override {
    if (!startsWith(req.path, prefix_)) return NotFound(res);
    std::string_view rel = std::string_view(req.path).substr(prefix_.size());
    // Decoded slashes and backslashes would hide ".." segments from the check
    // below on some paths; refuse them outright.
    std::string_view rawPath = std::string_view(req.target).substr(0, req.target.find('?'));
    std::string rawLower = base::ToLowerASCII(rawPath);
    if (rawLower.find("%2f") != std::string::npos || rawLower.find("%5c") != std::string::npos ||
        rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
      return NotFound(res);
    for (std::string_view rest = rel; !rest.empty();) {
      auto slash = rest.find('/');
      if (rest.substr(0, slash) == "..") return NotFound(res);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    auto root = canonical(root_);
    if (!root) return NotFound(res);
    auto real = canonical(*root + "/" + std::string(rel));
    if (!real || !within(*root, *real)) return NotFound(res);
    struct stat st;
    if (::stat(real->c_str(), &st) != 0) return NotFound(res);
    if (S_ISDIR(st.st_mode)) {
      real = canonical(*real + "/index.html");
      if (!real || !within(*root, *real)) return NotFound(res);
    }
    ServeFile(req, res, *real);
  }

 private:
  std::string root_, prefix_;
};

}  // namespace

base::Result<size_t> StringReader::ReadAt(uint64_t offset, std::span<char> buf) {
  if (offset >= data_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

bool IsNotFound(const base::Error& err) { return err.Is(notFoundError()); }

base::Result<OpenedFile> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    std::string text = "open " + path + ": " + std::strerror(e);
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
    return base::Fail(base::Error("open " + path + ": not a regular file", notFoundError()));
  }
  OpenedFile f;
  f.reader = std::make_shared<FileReader>(fd, static_cast<uint64_t>(st.st_size));
  f.modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

void ServeContent(const Request& req, Response& res, std::string_view name,
                  Clock::time_point modTime, std::shared_ptr<BodyReader> content) {
  const uint64_t size = content->Size();
  const bool knownTime = seconds(modTime) > 0;
  const std::string etag(res.headers.Get("ETag"));
  if (knownTime) res.headers.Set("Last-Modified", FormatHTTPDate(modTime));

  // Preconditions, in the order HTTP gives them.
  if (auto im = req.headers.Get("If-Match"); !im.empty()) {
    if (!tagListMatches(im, etag, true)) return res.Text(412, "412 Precondition Failed\n");
  } else if (auto ius = ParseHTTPDate(req.headers.Get("If-Unmodified-Since"));
             ius && knownTime && seconds(modTime) > seconds(*ius)) {
    return res.Text(412, "412 Precondition Failed\n");
  }
  if (auto inm = req.headers.Get("If-None-Match"); !inm.empty()) {
    if (tagListMatches(inm, etag, false)) {
      if (isGetOrHead(req)) return notModified(res);
      return res.Text(412, "412 Precondition Failed\n");
    }
  } else if (isGetOrHead(req) && knownTime) {
    auto ims = ParseHTTPDate(req.headers.Get("If-Modified-Since"));
    if (ims && seconds(modTime) <= seconds(*ims)) return notModified(res);
  }

  if (!res.headers.Has("Content-Type")) {
    std::string type;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) type = TypeByExtension(name.substr(dot));
    if (type.empty()) {
      std::string head(std::min<uint64_t>(kSniffLen, size), '\0');
      auto got = content->ReadAt(0, std::span<char>(head));
      if (!got) return res.Text(500, "500 Internal Server Error\n");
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
      if (ir.front() == '"' || startsWith(ir, "W/")) {
        bool weak = false;
        auto tag = bareTag(ir, &weak);
        bool ownWeak = false;
        useRange = !weak && !etag.empty() && bareTag(etag, &ownWeak) == tag && !ownWeak;
      } else {
        auto when = ParseHTTPDate(ir);
        useRange = when && knownTime && seconds(*when) == seconds(modTime);
      }
    }
    if (useRange) {
      ByteRange r;
      switch (parseRange(rangeHeader, size, r)) {
        case RangeResult::kUnsatisfiable:
          res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
          return res.Text(416, "invalid range: failed to overlap\n");
        case RangeResult::kOne:
          range = r;
          res.status = 206;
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
  if (req.method == "HEAD") res.headOnly = true;
}

void ServeFile(const Request& req, Response& res, const std::string& path) {
  std::string target = path;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) target += "/index.html";
  auto f = OpenFile(target);
  if (!f) return serveOpenError(res, f.error());
  std::string_view name = target;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  ServeContent(req, res, name, f->modTime, std::move(f->reader));
}

std::shared_ptr<Handler> FileHandler(std::string path) {
  return std::make_shared<FileHandlerImpl>(std::move(path));
}

std::shared_ptr<Handler> DirHandler(std::string root, std::string prefix) {
  return std::make_shared<DirHandlerImpl>(std::move(root), std::move(prefix));
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  std::string key = base::ToLowerASCII(ext);
  if (key.front() != '.') key.insert(key.begin(), '.');
  if (auto it = builtinTypes().find(key); it != builtinTypes().end()) return it->second;
  if (auto it = systemTypes().find(key); it != systemTypes().end()) return it->second;
  return "";
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  struct Magic {
    size_t offset;
    std::string_view bytes;
    const char* type;
  };
  using namespace std::string_view_literals;
  static constexpr Magic kMagic[] = {
      {0, "%PDF-"sv, "application/pdf"},
      {0, "%!PS-Adobe-"sv, "application/postscript"},
      {0, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {0, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {0, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {0, "GIF87a"sv, "image/gif"},
      {0, "GIF89a"sv, "image/gif"},
      {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
      {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
      {0, "BM"sv, "image/bmp"},
      {0, "\x00\x00\x01\x00"sv, "image/x-icon"},
      {0, "OggS\x00"sv, "application/ogg"},
      {0, "ID3"sv, "audio/mpeg"},
      {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
      {0, "PK\x03\x04"sv, "application/zip"},
      {0, "\x1F\x8B\x08"sv, "application/x-gzip"},
      {0, "Rar!\x1A\x07"sv, "application/x-rar-compressed"},
      {0, "\x00"
          "asm"sv,
       "application/wasm"},
      {4, "ftyp"sv, "video/mp4"},
  };
  for (const auto& m : kMagic)
    if (data.size() >= m.offset + m.bytes.size() && data.substr(m.offset, m.bytes.size()) == m.bytes)
      return m.type;
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF") {
    if (data.substr(8, 6) == "WEBPVP") return "image/webp";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
    if (data.substr(8, 4) == "AVI ") return "video/avi";
  }
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT",
                                               "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
                                               "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                               "<!--"};
  for (auto tag : kHTML) {
    if (base::StartsWithFoldASCII(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(Clock::time_point t) {
  time_t secs = static_cast<time_t>(seconds(t));
  struct tm tm;
  ::gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view s) {
  s = base::TrimBlanks(s);
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string text(s);
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    time_t secs = ::timegm(&tm);
    if (secs == static_cast<time_t>(-1)) continue;
    return Clock::time_point(std::chrono::seconds(secs));
  }
  return std::nullopt;
}

}  // namespace httpd
