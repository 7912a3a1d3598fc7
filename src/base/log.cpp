#include "base/log.h"

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/encoding.h"
#include "base/fileutil.h"

namespace qel {

namespace {

// Go's strconv.FormatFloat(d, 'g', -1, 64): shortest digits, exponent form below 1e-4 and from
// 1e6 on, "NaN", "+Inf", "-Inf".
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  auto e = s.find('e');
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    // Decode one multi-byte rune: an invalid sequence, a space or a non-printable rune needs
    // quotes.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return true;
    char32_t r = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return true;
      r = r << 6 | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[len] || r == 0xFFFD || !IsPrintRune(r)) return true;
    i += len;
  }
  return false;
}

void AppendTextAttr(std::string& out, const Attr& a) {
  out += QuoteLogText(a.key);
  out += '=';
  out += QuoteLogText(a.value.Text());
}

std::chrono::seconds OffsetAt(const LoggerOptions& o, WallTime t) {
  return o.utc_offset ? *o.utc_offset : LocalUtcOffset(t);
}

struct DefaultState {
  std::mutex mu;
  Logger logger{StderrWriter(), LoggerOptions{.format = LogFormat::kPlain}};
};

DefaultState& Default() {
  static DefaultState* s = new DefaultState();  // never destroyed: used during exit too
  return *s;
}

class DiscardWriterImpl final : public Writer {
 public:
  Result<std::size_t> Write(ByteView buf) override { return buf.size(); }
};

class CopyWriterImpl final : public Writer {
 public:
  CopyWriterImpl(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> copy)
      : primary_(std::move(primary)), copy_(std::move(copy)) {}
  Result<std::size_t> Write(ByteView buf) override {
    auto r = primary_->Write(buf);
    if (copy_) (void)copy_->Write(buf);
    return r;
  }

 private:
  std::shared_ptr<Writer> primary_, copy_;
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string LogValue::Text() const {
  switch (kind_) {
    case Kind::kString:
      return std::string(s_);
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kDouble:
      return FormatFloat(d_);
    case Kind::kError:
      return *e_ ? e_->Message() : std::string("<nil>");
    case Kind::kDuration:
      return FormatDuration(Duration(i_));
  }
  return {};
}

std::string QuoteLogText(std::string_view s) {
  return NeedsQuoting(s) ? Quote(s) : std::string(s);
}

std::string FormatAttr(const Attr& attr) {
  std::string out;
  AppendTextAttr(out, attr);
  return out;
}

std::string FormatLogTime(WallTime t, std::chrono::seconds utc_offset) {
  return FormatRFC3339Millis(t, utc_offset);
}

std::string FormatPlainTime(WallTime t, std::chrono::seconds utc_offset) {
  // The local wall time as "2006-01-02T15:04:05Z", re-punctuated.
  std::string s = FormatRFC3339(t + utc_offset, {});
  std::string out = s.substr(0, 19);
  out[4] = '/';
  out[7] = '/';
  out[10] = ' ';
  return out;
}

struct Logger::Handler {
  std::mutex mu;
  std::shared_ptr<Writer> out;
  LoggerOptions options;
};

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Writer> out, LoggerOptions options)
    : h_(std::make_shared<Handler>()) {
  h_->out = out ? std::move(out) : DiscardWriter();
  h_->options = options;
}

bool Logger::Enabled(Level level) const {
  return h_ && static_cast<int>(level) >= static_cast<int>(h_->options.min_level);
}

std::string Logger::FormatRecord(WallTime t, Level level, std::string_view msg, Attrs attrs) const {
  LoggerOptions o = h_ ? h_->options : LoggerOptions{};
  std::chrono::seconds offset = OffsetAt(o, t);
  std::string line;
  line.reserve(64 + msg.size() + prefix_.size() + attrs.size() * 24);
  if (o.format == LogFormat::kText) {
    line += "time=";
    line += FormatLogTime(t, offset);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    line += QuoteLogText(msg);
  } else {
    line += FormatPlainTime(t, offset);
    line += ' ';
    line += LevelName(level);
    line += ' ';
    line += msg;
  }
  line += prefix_;
  for (const Attr& a : attrs) {
    line += ' ';
    AppendTextAttr(line, a);
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  WallTime now =
      h_->options.clock ? h_->options.clock->WallNow() : std::chrono::system_clock::now();
  std::string line = FormatRecord(now, level, msg, attrs);
  std::lock_guard lk(h_->mu);
  (void)h_->out->Write(AsBytes(line));
}

void Logger::Print(std::string_view msg) const {
  if (!h_) return;
  if (h_->options.format == LogFormat::kText) {
    // Like Go's log-to-slog bridge: one trailing line feed is dropped.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    Log(Level::kInfo, msg);
    return;
  }
  WallTime now =
      h_->options.clock ? h_->options.clock->WallNow() : std::chrono::system_clock::now();
  std::string line = FormatPlainTime(now, OffsetAt(h_->options, now));
  line += ' ';
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  std::lock_guard lk(h_->mu);
  (void)h_->out->Write(AsBytes(line));
}

Logger Logger::With(Attrs attrs) const {
  Logger l = *this;
  for (const Attr& a : attrs) {
    l.prefix_ += ' ';
    AppendTextAttr(l.prefix_, a);
  }
  return l;
}

Logger DefaultLogger() {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  return d.logger;
}

void SetDefaultLogger(Logger logger) {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  d.logger = std::move(logger);
}

void LogPrint(std::string_view msg) {
  DefaultLogger().Print(msg);
}

std::string Redact(std::string_view secret) {
  if (secret.empty()) return "len=0";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  std::string out = fmt::format("len={}", secret.size());
  if (EVP_Digest(secret.data(), secret.size(), md, &md_len, EVP_sha256(), nullptr) == 1 &&
      md_len >= 4) {
    out += " sha256=";
    out += HexEncode(ByteView(md, 4));
  }
  return out;
}

std::shared_ptr<Writer> DiscardWriter() {
  static const auto w = std::make_shared<DiscardWriterImpl>();
  return w;
}

std::shared_ptr<Writer> CopyWriter(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> copy) {
  return std::make_shared<CopyWriterImpl>(std::move(primary), std::move(copy));
}

}  // namespace qel
