// Scriptable cursors for tests: the current cursor, the system cursors that load, and cursors
// given as pictures (premultiplied B, G, R, A bytes) with their hot spot and bitmap sizes; Draw
// scales a picture to the asked size and lays it over the background, unless the test gives its
// own drawing.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/cursor.h"

namespace qel::platform {

class FakeCursors final : public Cursors {
 public:
  struct Picture {
    int width = 0, height = 0;
    Bytes bgra;  // premultiplied, width × height × 4
  };
  using DrawFunc =
      std::function<std::optional<Bytes>(CursorHandle, int width, int height, std::uint8_t bg)>;

  std::mutex mu;
  std::optional<CursorInfo> current;             // nullopt: the query fails
  std::map<std::uint32_t, CursorHandle> system;  // identifier -> handle
  std::map<CursorHandle, IconInfo> icons;
  std::map<CursorHandle, Picture> pictures;
  DrawFunc draw;  // replaces the picture drawing when set
  bool copy_works = true;
  // Observations.
  int loads = 0, copies = 0, destroyed = 0, current_calls = 0;

  // Every system cursor of the table as handle 0x1000 + identifier.
  void LoadAllSystem();

  std::optional<CursorInfo> Current() override;
  CursorHandle LoadSystem(std::uint32_t id) override;
  CursorHandle Copy(CursorHandle cursor) override;
  void Destroy(CursorHandle copy) override;
  std::optional<IconInfo> GetIconInfo(CursorHandle cursor) override;
  std::optional<Bytes> Draw(CursorHandle cursor, int width, int height,
                            std::uint8_t background) override;

 private:
  CursorHandle Original(CursorHandle h) const;
  std::map<CursorHandle, CursorHandle> copy_of_;
  CursorHandle next_copy_ = 0x900000;
};

}  // namespace qel::platform
