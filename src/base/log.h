// The logger: structured text records ("time=... level=INFO msg=... key=value") for the agent's
// mode logs, plain timestamped lines ("2009/11/10 23:00:00 message") for standard error and the
// engine's log file, the process-wide default logger, writers, and redaction of secrets.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// LogValue is one attribute value: a text, an integer, a bool, a floating-point number, an error
// (written as its text) or a duration (written in Go's form, "1m30s"). It refers to the caller's
// data and is valid only during the logging call.
class LogValue {
 public:
  enum class Kind : std::uint8_t { kString, kInt, kUint, kBool, kDouble, kError, kDuration };

  LogValue(std::string_view s) : kind_(Kind::kString), s_(s) {}
  LogValue(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}
  LogValue(const std::string& s) : kind_(Kind::kString), s_(s) {}
  LogValue(bool b) : kind_(Kind::kBool), b_(b) {}
  template <std::signed_integral T>
  LogValue(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v) : kind_(Kind::kUint), u_(v) {}
  LogValue(double d) : kind_(Kind::kDouble), d_(d) {}
  LogValue(float d) : kind_(Kind::kDouble), d_(d) {}
  LogValue(const Error& e) : kind_(Kind::kError), e_(&e) {}
  template <class R, class P>
  LogValue(std::chrono::duration<R, P> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}

  Kind kind() const { return kind_; }
  // The value's text before quoting.
  std::string Text() const;

 private:
  Kind kind_;
  union {
    std::string_view s_;
    std::int64_t i_;
    std::uint64_t u_;
    bool b_;
    double d_;
    const Error* e_;
  };
};

struct Attr {
  std::string_view key;
  LogValue value;
};

using Attrs = std::initializer_list<Attr>;

// Record layouts.
enum class LogFormat {
  // "time=2026-12-15T19:23:13.123+03:00 level=INFO msg=text key=value": the agent's records.
  kText,
  // "2009/11/10 23:00:00 INFO text key=value": Go's standard logger layout, local time.
  kPlain,
};

struct LoggerOptions {
  LogFormat format = LogFormat::kText;
  // Records below this level are dropped.
  Level min_level = Level::kInfo;
  // Time source; nullptr reads the system clock.
  const Clock* clock = nullptr;
  // Zone offset of the written times; unset uses the process's local zone.
  std::optional<std::chrono::seconds> utc_offset;
};

// Logger writes one line per record to its writer. Copies share the writer and one lock, so
// lines from several threads never interleave. A default-constructed Logger discards everything.
class Logger {
 public:
  Logger();
  explicit Logger(std::shared_ptr<Writer> out, LoggerOptions options = {});

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }

  // A plain message without a level, as Go's log.Print writes it: for kPlain the line
  // "2009/11/10 23:00:00 msg", for kText an INFO record.
  void Print(std::string_view msg) const;
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

  // A logger that adds attrs to every record, after the record's time, level and message and
  // before the record's own attributes.
  Logger With(Attrs attrs) const;

 private:
  struct Handler;
  std::string FormatRecord(WallTime t, Level level, std::string_view msg, Attrs attrs) const;
  std::shared_ptr<Handler> h_;
  std::string prefix_;  // pre-formatted attributes from With
};

// The process-wide default logger. At start it writes kPlain lines at INFO and above to standard
// error ("2009/11/10 23:00:00 ERROR text err=...").
Logger DefaultLogger();
// Replaces the process-wide default logger (for modes whose log file takes every record).
void SetDefaultLogger(Logger logger);
// Go's log.Print through the default logger: "2009/11/10 23:00:00 message" while the default is
// a kPlain logger, an INFO record once a kText logger replaced it.
void LogPrint(std::string_view msg);
template <class... Args>
void LogPrintf(fmt::format_string<Args...> f, Args&&... args) {
  LogPrint(fmt::format(f, std::forward<Args>(args)...));
}

// One record field as it is written: key=value with the quoting rules of the text format.
std::string FormatAttr(const Attr& attr);
// A text as the text format writes it: in Go-style double quotes when it is empty or holds a
// space, a double quote, an equals sign or a character that is not printable; else unchanged.
std::string QuoteLogText(std::string_view s);
// "2026-12-15T19:23:13.123+03:00": milliseconds truncated.
std::string FormatLogTime(WallTime t, std::chrono::seconds utc_offset);
// "2009/11/10 23:00:00".
std::string FormatPlainTime(WallTime t, std::chrono::seconds utc_offset);

// What may be logged about a secret: its length and the first 8 hex digits of its SHA-256
// ("len=32 sha256=ab12cd34"); "len=0" for an empty one.
std::string Redact(std::string_view secret);

// Writers for loggers.

// Writes to a file descriptor (retrying short writes); closes it when owned.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  Result<std::size_t> Write(ByteView buf) override;
  // Flushes what was written to the disk (fsync).
  Error Sync();
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Opens path for appending (create, write-only, append) with the given mode.
Result<std::shared_ptr<FdWriter>> OpenAppendFile(const std::filesystem::path& path,
                                                 unsigned mode = 0644);
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();
// Accepts and drops everything.
std::shared_ptr<Writer> DiscardWriter();
// Console copy: writes to primary first, then (when copy is not null) the same bytes to copy;
// returns primary's result and ignores copy's.
std::shared_ptr<Writer> CopyWriter(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> copy);

}  // namespace qel
