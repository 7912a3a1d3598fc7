// Frame preparation between capture and encoding: resizing, private copies and the hand-off in
// which only the newest job waits (the job itself: encodejob.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/context.h"
#include "base/sync.h"
#include "screen/protocol/image.h"

namespace qel::screen {

// Hands job to the encode loop so that only the newest job waits: an older job still in the
// queue (of one) is taken out, counted in skipped and dropped. When ctx ends first (or the queue
// is closed), job is dropped instead. Runs on the capture thread.
template <class Job>
void sendLatestEncodeJob(const Context& ctx, const Chan<std::shared_ptr<Job>>& queue,
                         std::type_identity_t<std::shared_ptr<Job>> job,
                         std::atomic<std::int64_t>& skipped) {
  if (!job) return;
  while (true) {
    if (ctx.Done() || queue.IsClosed()) return;
    if (queue.TrySend(job)) return;
    if (queue.TryRecv()) skipped.fetch_add(1);
    // Otherwise the encode loop took the old job meanwhile: try again.
  }
}

// The image scaled to width (height in proportion, at least 1): an integer factor of 2 or more
// is first averaged in boxes, the rest of the way goes through a bilinear filter. A width of 0 or
// less, or not below the image's width, returns the image itself.
ImagePtr resizeToWidth(const ImagePtr& image, int width);

// Box average by factor k (>= 1): floor(w / k) x floor(h / k) pixels (each at least 1) at 0,0.
RGBAImagePtr boxDownscale(const RGBAImage& m, int k);

// An image the encoder may keep: a private copy when it is still the captured buffer itself (which
// the backend may reuse), otherwise image.
ImagePtr ownEncodeImage(const ImagePtr& image, const Image* captured);

// A new RGBA image with the same rectangle and pixels; nullptr for nullptr.
RGBAImagePtr cloneRGBA(const RGBAImage* m);

// The image itself when it is RGBA, else a converted copy at 0,0; nullptr for nullptr.
std::shared_ptr<const RGBAImage> asRGBA(const ImagePtr& image);

// Whether a duplicated frame can be handed out as it is for the wanted rectangle: its absolute
// rectangle (dup_bounds, or its own size at 0,0 when those are empty) lies in wanted and has the
// image's size. False for no image or an empty one.
bool frameCovers(const Image* image, const Rect& wanted, const Rect& dup_bounds);

}  // namespace qel::screen
