// What a tunnel remembers between its streams, which codec a stream uses, and the live codec
// file that the host's tray reads.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel::screen {

// CodecMemory: one per tunnel, shared by every stream the tunnel carries (safe for concurrent
// use), so a new stream starts with the codec and tune that the last one ended with.
class CodecMemory {
 public:
  // The codec last selected ("h264" or "jpeg"); empty at first.
  std::string Load() const;
  // Remembers codec; an empty text is ignored.
  void Store(std::string_view codec);
  // Remembers the viewer's last quality request; ignored when fps is 0 or less.
  void StoreTune(int scale_w, int quality, int fps);
  // Remembers the last adapted quality; ignored when quality is 0 or less.
  void StoreAdapted(int quality);

  struct Tune {
    int scaleW = 0, quality = 0, fps = 0;  // fps 0: no tune remembered
    int adapted = 0;                       // 0: no adapted quality
  };
  Tune LoadTune() const;

 private:
  mutable std::mutex mu_;
  std::string codec_;
  int scale_w_ = 0, quality_ = 0, fps_ = 0, adapted_ = 0;
};

// The codec of a new stream: the viewer's preference when it named codecs, else the remembered
// codec when the host offers it, else "jpeg".
std::string pickSessionCodec(const std::vector<std::string>& host,
                             const std::vector<std::string>& viewer, std::string_view remembered);

// Writes the live codec (trimmed, lower case, "jpeg" when empty) and a line feed to
// config_dir/screen-codec.txt, replacing the file whole; only on product line 2. The folder is
// created when missing. Errors are ignored.
void WriteLiveScreenCodec(std::string_view codec, int product_line,
                          const std::filesystem::path& config_dir);

}  // namespace qel::screen
