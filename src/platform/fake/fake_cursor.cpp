#include "platform/fake/fake_cursor.h"

namespace qel::platform {

void FakeCursors::LoadAllSystem() {
  std::lock_guard lk(mu);
  for (std::uint32_t id :
       {kOemIdcArrow, kOemIdcIbeam, kOemIdcWait, kOemIdcCross, kOemIdcUpArrow, kOemIdcSizeNWSE,
        kOemIdcSizeNESW, kOemIdcSizeWE, kOemIdcSizeNS, kOemIdcSizeAll, kOemIdcNo, kOemIdcHand,
        kOemIdcAppStarting, kOemIdcHelp}) {
    system[id] = 0x1000 + id;
  }
}

CursorHandle FakeCursors::Original(CursorHandle h) const {
  auto it = copy_of_.find(h);
  return it == copy_of_.end() ? h : it->second;
}

std::optional<CursorInfo> FakeCursors::Current() {
  std::lock_guard lk(mu);
  ++current_calls;
  return current;
}

CursorHandle FakeCursors::LoadSystem(std::uint32_t id) {
  std::lock_guard lk(mu);
  ++loads;
  auto it = system.find(id);
  return it == system.end() ? 0 : it->second;
}

CursorHandle FakeCursors::Copy(CursorHandle cursor) {
  std::lock_guard lk(mu);
  if (!copy_works) return 0;
  ++copies;
  CursorHandle h = next_copy_++;
  copy_of_[h] = cursor;
  return h;
}

void FakeCursors::Destroy(CursorHandle copy) {
  std::lock_guard lk(mu);
  if (copy_of_.erase(copy)) ++destroyed;
}

std::optional<IconInfo> FakeCursors::GetIconInfo(CursorHandle cursor) {
  std::lock_guard lk(mu);
  auto it = icons.find(Original(cursor));
  if (it == icons.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> FakeCursors::Draw(CursorHandle cursor, int width, int height,
                                       std::uint8_t background) {
  DrawFunc f;
  Picture pic;
  {
    std::lock_guard lk(mu);
    cursor = Original(cursor);
    f = draw;
    auto it = pictures.find(cursor);
    if (!f && it == pictures.end()) return std::nullopt;
    if (it != pictures.end()) pic = it->second;
  }
  if (f) return f(cursor, width, height, background);
  if (width <= 0 || height <= 0 || pic.width <= 0 || pic.height <= 0) return std::nullopt;
  Bytes out(std::size_t(width) * height * 4, background);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* s =
          &pic.bgra[(std::size_t(y * pic.height / height) * pic.width + x * pic.width / width) * 4];
      std::uint8_t* d = &out[(std::size_t(y) * width + x) * 4];
      int keep = 255 - s[3];
      for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>(s[c] + background * keep / 255);
    }
  }
  return out;
}

}  // namespace qel::platform
