#include "screen/tuning/stats.h"

#include <chrono>
#include <cmath>

#include "screen/tuning/constants.h"

namespace qel::screen {

void streamStats::Add(std::int64_t bytes, Duration capture, Duration resize, Duration encode,
                      Duration send) {
  ++frames_;
  bytes_ += bytes;
  capture_ += capture;
  resize_ += resize;
  encode_ += encode;
  send_ += send;
}

namespace {

double round2(double v) {
  return std::round(v * 100) / 100;
}

double perFrameMS(Duration sum, std::int64_t frames) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(sum).count();
  return static_cast<double>(us) / static_cast<double>(frames) / 1000;
}

}  // namespace

std::optional<streamMetrics> streamStats::Report(TimePoint now) {
  if (now - started_ < streamStatsInterval || frames_ == 0) return std::nullopt;
  double seconds = std::chrono::duration<double>(now - started_).count();
  double frames = static_cast<double>(frames_), bytes = static_cast<double>(bytes_);
  streamMetrics m;
  m.FPS = round2(frames / seconds);
  m.Mbps = round2(8 * bytes / seconds / 1000000);
  m.AvgFrameKB = round2(bytes / frames / 1024);
  m.CaptureMS = round2(perFrameMS(capture_, frames_));
  m.ResizeMS = round2(perFrameMS(resize_, frames_));
  m.EncodeMS = round2(perFrameMS(encode_, frames_));
  m.SendMS = round2(perFrameMS(send_, frames_));
  *this = streamStats(now);
  return m;
}

}  // namespace qel::screen
