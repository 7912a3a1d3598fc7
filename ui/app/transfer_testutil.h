// Test helpers of the file transfer: timers a test fires by hand, and the messages a transfer
// sent, read back as type and payload.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "filetransfer.h"

namespace qel::app::testutil {

// Timers that run only when the test fires them.
class ManualTimers {
 public:
  AfterFunc after() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) -> CancelTimer {
      auto t = std::make_shared<Entry>(Entry{d, std::move(fn), false});
      timers_.push_back(t);
      return [t] { t->cancelled = true; };
    };
  }
  // Timers neither fired nor cancelled.
  int pending() const {
    int n = 0;
    for (const auto& t : timers_) n += t->cancelled ? 0 : 1;
    return n;
  }
  // Fires every pending timer of at most d (in the order they were set); how many ran.
  int fire(std::chrono::milliseconds d) {
    int n = 0;
    for (std::size_t i = 0; i < timers_.size(); ++i) {
      auto t = timers_[i];
      if (t->cancelled || t->delay > d) continue;
      t->cancelled = true;
      t->fn();
      ++n;
    }
    return n;
  }
  std::chrono::milliseconds lastDelay() const {
    return timers_.empty() ? std::chrono::milliseconds(-1) : timers_.back()->delay;
  }

 private:
  struct Entry {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
    bool cancelled;
  };
  std::vector<std::shared_ptr<Entry>> timers_;
};

struct SentMsg {
  std::uint8_t type;
  QByteArray payload;
};

inline bool writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// A JSON text message of the viewer.
inline QJsonObject msg(const char* json) {
  return QJsonDocument::fromJson(QByteArray(json)).object();
}

}  // namespace qel::app::testutil
