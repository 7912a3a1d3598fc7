// A clipboard in memory for tests: the formats' blocks as bytes, a sequence number that moves
// with every change, and scriptable failures.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/clipboard.h"

namespace qel::platform::fake {

class FakeClipboard final : public Clipboard {
 public:
  std::uint32_t SequenceNumber() override;
  bool IsFormatAvailable(std::uint32_t format) override;
  Error Open() override;
  void Close() override;
  Error Empty() override;
  Result<Bytes> GetData(std::uint32_t format) override;
  Error SetData(std::uint32_t format, ByteView data) override;
  Result<std::uint32_t> RegisterFormat(std::string_view name) override;

  // Test side: the clipboard as another program leaves it (bumps the sequence number).
  void Put(std::map<std::uint32_t, Bytes> formats);
  std::map<std::uint32_t, Bytes> Contents();
  // Open fails while busy is set (another program holds the clipboard).
  void SetBusy(bool busy);
  int Opens();
  bool IsOpen();

 private:
  std::mutex mu_;
  std::map<std::uint32_t, Bytes> formats_;
  std::map<std::string, std::uint32_t> registered_;
  std::uint32_t seq_ = 1;
  bool open_ = false, busy_ = false, emptied_ = false;
  int opens_ = 0;
};

}  // namespace qel::platform::fake
