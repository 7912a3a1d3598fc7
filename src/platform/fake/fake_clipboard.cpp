#include "platform/fake/fake_clipboard.h"

namespace qel::platform::fake {

std::uint32_t FakeClipboard::SequenceNumber() {
  std::lock_guard lk(mu_);
  return seq_;
}

bool FakeClipboard::IsFormatAvailable(std::uint32_t format) {
  std::lock_guard lk(mu_);
  return formats_.count(format) > 0;
}

Error FakeClipboard::Open() {
  std::lock_guard lk(mu_);
  if (busy_ || open_) return Error("OpenClipboard: access denied");
  open_ = true;
  emptied_ = false;
  ++opens_;
  return {};
}

void FakeClipboard::Close() {
  std::lock_guard lk(mu_);
  open_ = false;
}

Error FakeClipboard::Empty() {
  std::lock_guard lk(mu_);
  if (!open_) return Error("EmptyClipboard: clipboard not open");
  formats_.clear();
  ++seq_;
  emptied_ = true;
  return {};
}

Result<Bytes> FakeClipboard::GetData(std::uint32_t format) {
  std::lock_guard lk(mu_);
  if (!open_) return Unexpected(Error("GetClipboardData: clipboard not open"));
  auto it = formats_.find(format);
  if (it == formats_.end()) return Unexpected(Error("GetClipboardData: format not available"));
  return it->second;
}

Error FakeClipboard::SetData(std::uint32_t format, ByteView data) {
  std::lock_guard lk(mu_);
  if (!open_) return Error("SetClipboardData: clipboard not open");
  formats_[format] = Bytes(data.begin(), data.end());
  if (!emptied_) ++seq_;
  return {};
}

Result<std::uint32_t> FakeClipboard::RegisterFormat(std::string_view name) {
  std::lock_guard lk(mu_);
  auto [it, added] = registered_.emplace(std::string(name),
                                         0xC000 + static_cast<std::uint32_t>(registered_.size()));
  return it->second;
}

void FakeClipboard::Put(std::map<std::uint32_t, Bytes> formats) {
  std::lock_guard lk(mu_);
  formats_ = std::move(formats);
  ++seq_;
}

std::map<std::uint32_t, Bytes> FakeClipboard::Contents() {
  std::lock_guard lk(mu_);
  return formats_;
}

void FakeClipboard::SetBusy(bool busy) {
  std::lock_guard lk(mu_);
  busy_ = busy;
}

int FakeClipboard::Opens() {
  std::lock_guard lk(mu_);
  return opens_;
}

bool FakeClipboard::IsOpen() {
  std::lock_guard lk(mu_);
  return open_;
}

}  // namespace qel::platform::fake
