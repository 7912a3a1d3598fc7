// A Writer that keeps everything written to it as text, safe to write from any thread (log
// sinks of tests and in-memory reports).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"

namespace qel {

class TextWriter final : public Writer {
 public:
  Result<std::size_t> Write(ByteView b) override;
  // A copy of everything written so far.
  std::string Text() const;
  bool Has(std::string_view needle) const;
  // How many times needle occurs (overlaps not counted).
  int Count(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace qel
