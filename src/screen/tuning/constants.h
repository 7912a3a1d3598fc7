// The constants of stream tuning: tiles, the still gate, H.264 refinement, the paint pace and
// statistics.
#pragma once

#include <chrono>

namespace qel::screen {

using namespace std::chrono_literals;

inline constexpr int diffTile = 64;       // tile edge in pixels
inline constexpr int rectsMaxCount = 32;  // most rectangles in one MsgFrameRects

inline constexpr int stillSharpQuality = 85;  // least quality for a sharp JPEG version
inline constexpr int stillSharpJPEG = 95;     // quality of the sharp JPEG version
inline constexpr auto stillSharpDelay = 700ms;
inline constexpr auto stillSharpSlowSend = 600ms;
inline constexpr auto stillSharpBackoff = 30s;

inline constexpr int stillH264SharpQuality = 60;
inline constexpr auto stillH264SharpDelay = 400ms;
inline constexpr auto stillH264SlowSend = 100ms;
inline constexpr auto stillH264Backoff = 5s;

inline constexpr auto stillNoteGap = 1s;
inline constexpr auto h264KeyframeInterval = 10s;
inline constexpr int h264QualityFloor = 45;

inline constexpr int relayPaceStallDelta = 300;
inline constexpr int relayPaceBrakeAvg = 45;
inline constexpr int relayPaceBrakePeak = 150;
inline constexpr int relayPaceWarmDelta = 40;
inline constexpr int relayPaceCalmMax = 65;
inline constexpr int relayPaceCalmAvg = 30;
inline constexpr int relayPaceCalmNeed = 2;
inline constexpr auto relayPaceTTL = 12s;
inline constexpr int relayQualityStep = 8;
inline constexpr int relayFPSWarm = 15;
inline constexpr int relayQualityWarm = 60;
inline constexpr int relayFPSMid = 15;
inline constexpr int relayFPSLow = 10;
inline constexpr int relayFPSStall = 5;
inline constexpr int relayPaintFPSMin = 2;
// The viewer falls short when it paints less than this share of the rate it is sent.
inline constexpr double relayPaintShortShare = 0.8;

inline constexpr auto streamStatsInterval = 5s;

}  // namespace qel::screen
