#include "screen/tuning/pace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "screen/tuning/constants.h"

namespace qel::screen {

int adaptStreamQuality(std::string_view codec, int ceiling, int current, double send_ms,
                       std::int64_t skipped, int target_fps) {
  ceiling = std::clamp(ceiling, 20, 95);
  if (codec == "h264") {
    int floor = std::min(ceiling, h264QualityFloor);
    if (current < floor || current > ceiling) current = ceiling;
    int window = std::max(1, target_fps * 5 / 2);
    if (send_ms >= 100 || skipped >= window) {
      current -= 5;
    } else if (send_ms > 0 && send_ms <= 15 && current < ceiling) {
      current += 5;
    }
    return std::clamp(current, floor, ceiling);
  }
  if (current < 20 || current > ceiling) current = ceiling;
  if (send_ms >= 80 || skipped > 3) {
    current -= 10;
  } else if (send_ms >= 40 || skipped > 1) {
    current -= 5;
  } else if (send_ms > 0 && send_ms <= 15 && skipped == 0 && current < ceiling) {
    current += 5;
  }
  return std::clamp(current, 20, ceiling);
}

void paintPace::init(int f, int q) {
  userFPS = fps = f;
  userQ = quality = q;
}

void paintPace::warmStart() {
  fps = std::min(fps, relayFPSWarm);
  quality = std::min(quality, relayQualityWarm);
  warmup = fps < userFPS || quality < userQ;
}

void paintPace::setUser(int f, int q) {
  bool at_user = fps == userFPS && quality == userQ;
  userFPS = f;
  userQ = q;
  if (at_user) {
    fps = f;
    quality = q;
    return;
  }
  fps = std::min(fps, f);
  quality = std::min(quality, q);
}

bool paintPace::note(std::int64_t delta, std::int64_t max_delta, int floor, TimePoint now,
                     double paint_fps) {
  measureSent(now, paint_fps);
  last = now;
  seen = true;
  if (paint_fps > 0) paintFPS = paint_fps;
  if (delta < 0 || max_delta < 0) return false;
  int old_fps = fps, old_quality = quality;
  if (delta > relayPaceStallDelta) {
    warmup = false;
    calm = 0;
    fps = relayFPSStall;
  } else if (delta >= relayPaceBrakeAvg || max_delta >= relayPaceBrakePeak) {
    warmup = false;
    calm = 0;
    if (fps > relayFPSMid) {
      fps = relayFPSMid;
    } else if (fps > relayFPSLow) {
      fps = relayFPSLow;
    }
  } else if (warmup && delta < relayPaceWarmDelta && max_delta <= relayPaceCalmMax) {
    warmup = false;
    fps = userFPS;
    bumpQuality();
    calm = 0;
  } else if (delta > relayPaceCalmAvg || max_delta > relayPaceCalmMax) {
    calm = 0;
  } else {
    recover();
  }
  clamp(floor);
  return fps != old_fps || quality != old_quality;
}

bool paintPace::expire(TimePoint now) {
  if (!seen || now - last <= relayPaceTTL) return false;
  seen = false;
  calm = 0;
  if (fps == userFPS && quality == userQ) return false;
  fps = userFPS;
  quality = userQ;
  return true;
}

void paintPace::recover() {
  if (fps < relayFPSMid && fps < userFPS) {
    if (fps < relayFPSStall) {
      fps = relayFPSStall;
    } else if (fps < relayFPSLow) {
      fps = relayFPSLow;
    } else {
      fps = std::min(userFPS, relayFPSMid);
    }
    bumpQuality();
    calm = 0;
    return;
  }
  calm = std::min(calm + 1, relayPaceCalmNeed);
  if (calm < relayPaceCalmNeed) return;
  if (fps < userFPS) fps = userFPS;
  bumpQuality();
}

// The rate frames were written at since the previous report, and whether the viewer painted
// clearly fewer. The first report has no interval to compare with (its window starts at the
// viewer's first paint, with the first frames possibly still on the line), so it caps nothing.
// A report without a paint rate keeps the last verdict.
void paintPace::measureSent(TimePoint now, double paint_fps) {
  const bool known = last != TimePoint{} && now > last;
  if (known) {
    const double seconds = std::chrono::duration<double>(now - last).count();
    sentFPS = static_cast<double>(sent) / seconds;
  } else {
    sentFPS = 0;
  }
  sent = 0;
  if (paint_fps > 0) paintShort = sentFPS > 0 && paint_fps < sentFPS * relayPaintShortShare;
}

void paintPace::bumpQuality() {
  if (quality < userQ) quality += relayQualityStep;
}

void paintPace::clamp(int floor) {
  floor = std::min(floor, userQ);
  quality = std::min(std::max(quality, floor), userQ);
  userFPS = std::max(userFPS, 1);
  fps = std::min(fps, userFPS);
  if (paintShort && paintFPS > 0) {
    // Compared as a real number first, so a huge or infinite rate never becomes an integer.
    double cap = std::max(static_cast<double>(relayPaintFPSMin), std::ceil(paintFPS));
    if (cap < userFPS && cap < fps) fps = static_cast<int>(cap);
  }
  fps = std::max(fps, 1);
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Calls fn(key, value) for every word holding "=", split at its first "=".
template <class Fn>
void eachPair(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    if (!fn(word.substr(0, eq), word.substr(eq + 1))) return;
  }
}

// A decimal integer with an optional sign, the whole text.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// A real number with an optional sign ("inf" and "nan" included), the whole text.
std::optional<double> parseReal(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

paintDelta parsePaintDelta(std::string_view text) {
  paintDelta d;
  bool have_delta = false, have_max = false;
  eachPair(text, [&](std::string_view key, std::string_view value) {
    if (key == "delta_ms" || key == "max_delta_ms") {
      if (auto v = parseInt(value)) {
        if (key == "delta_ms") {
          d.delta = *v;
          have_delta = true;
        } else {
          d.maxDelta = *v;
          have_max = true;
        }
      }
    }
    return true;
  });
  d.found = have_delta && have_max;
  if (!d.found) d = {};
  return d;
}

paintFPSValue parsePaintFPS(std::string_view text) {
  paintFPSValue out;
  eachPair(text, [&](std::string_view key, std::string_view value) {
    if (key != "fps") return true;
    auto v = parseReal(value);
    if (v && *v > 0) out = {*v, true};
    return false;  // the first fps word decides
  });
  return out;
}

}  // namespace qel::screen
