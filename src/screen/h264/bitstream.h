// The codec-independent pieces around the H.264 encoder and decoder: the length-prefixed sample
// that the stream carries, the decoder configuration record (avcC) and codec string, the
// sequence-parameter rewrite that lets decoders output every frame at once, target bitrates and
// levels, and the RGBA to NV12 conversion. Plain computation: none of it fails loudly, an
// unusable input gives an empty result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// The type of a NAL unit: the low five bits of its first byte (0 for an empty unit).
int nalType(ByteView nal);

// The NAL units of an Annex B byte stream, without their start codes (views into the input).
std::vector<ByteView> splitAnnexB(ByteView annex);

struct avccSample {
  Bytes sample;       // kept NAL units, each after a 32-bit big-endian length
  Bytes avcc;         // decoder configuration record; empty unless both SPS and PPS came
  std::string codec;  // codec string; empty unless both SPS and PPS came
  bool keyframe = false;
};

// One encoder output in Annex B turned into a stream sample (SPS rewritten for low delay;
// delimiters and filler left out).
avccSample annexBToAVCCSample(ByteView annex);

// The decoder configuration record of one SPS and one PPS (each with its header byte); empty
// when the SPS is shorter than 4 bytes or the PPS is empty.
Bytes buildAVCC(ByteView sps, ByteView pps);

// "avc1.PPCCLL" from SPS bytes 1..3, or "avc1.4D401F" for a short SPS.
std::string avcCodecFromSPS(ByteView sps);

// The SPS with a bitstream restriction that forbids reordering delay, or the input unchanged
// when it is not an SPS that can be rewritten.
Bytes lowDelaySPS(ByteView nal);

// Mean bitrate in bit/s for a coded size, frame rate and quality (20..95).
std::int64_t h264Bitrate(int w, int h, int fps, int quality);

// The peak that goes with a mean: twice the mean up to 30 Mbit/s, never below the mean.
std::int64_t h264Peak(std::int64_t mean);

struct boostedRates {
  std::int64_t mean = 0, peak = 0;
  bool ok = false;
};
// Raised rates for a still picture: base x mult, within the cap of level (0: no cap).
boostedRates boostBitrates(std::int64_t base, double mult, int level);

// The lowest level_idc whose limits hold the size, macroblock rate and peak bitrate; 52 when
// none does.
int h264Level(int w, int h, int fps, std::int64_t peak);

// The coded size for a frame dimension: even, at least 16, a multiple of 16.
int codedH264Size(int v);

// NV12 of the even size not above w x h, from the top-left of src (its last column and row
// repeat where src is smaller); empty when src or the size is too small.
Bytes rgbaToNV12(const RGBAImage* src, int w, int h);
// The same into out (resized; its storage is reused), false where rgbaToNV12 is empty.
bool rgbaToNV12Into(const RGBAImage* src, int w, int h, Bytes& out);
// Converts again only the parts of src inside rects (its top-left at 0,0; widened to even
// edges) into out, which holds the conversion of an earlier frame of the same size at w x h:
// out then equals rgbaToNV12 of src wherever the two frames differ only inside rects. False
// (out untouched) where rgbaToNV12 is empty or out is not of that size.
bool rgbaToNV12Update(const RGBAImage* src, int w, int h, const std::vector<Rect>& rects,
                      Bytes& out);

}  // namespace qel::screen
