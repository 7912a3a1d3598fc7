#include "screen/protocol/layouts.h"

#include <algorithm>

#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {

namespace {

constexpr std::size_t kMaxListEntries = 500;
constexpr std::size_t kMaxPolicyMode = 32;
constexpr std::size_t kMaxLongText = 1024;  // policy extension list, listing path
constexpr std::size_t kDisplayEntry = 16;

std::string_view cut(std::string_view s, std::size_t n) {
  return s.substr(0, std::min(s.size(), n));
}

std::string text(ByteView b, std::size_t off, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + off, n);
}

void putShortText(Bytes& out, std::string_view s, std::size_t limit) {
  s = cut(s, limit);
  PutU16(out, static_cast<std::uint16_t>(s.size()));
  PutBytes(out, s);
}

void putFileList(Bytes& out, const std::vector<FileListEntry>& files) {
  std::size_t n = std::min(files.size(), kMaxListEntries);
  PutU16(out, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    PutU64(out, static_cast<std::uint64_t>(files[i].Size));
    putShortText(out, files[i].Name, MaxFileNameBytes);
  }
}

}  // namespace

Bytes EncodeMonitors(const std::vector<DisplayInfo>& displays) {
  std::size_t n = std::min<std::size_t>(displays.size(), 255);
  Bytes out;
  out.reserve(1 + n * kDisplayEntry);
  PutU8(out, static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const DisplayInfo& d = displays[i];
    PutU8(out, static_cast<std::uint8_t>(d.Index));
    PutU32(out, static_cast<std::uint32_t>(d.X));
    PutU32(out, static_cast<std::uint32_t>(d.Y));
    PutU16(out, static_cast<std::uint16_t>(d.Width));
    PutU16(out, static_cast<std::uint16_t>(d.Height));
    PutU16(out, static_cast<std::uint16_t>(d.DPI <= 0 ? 96 : d.DPI));
    std::uint8_t flags = 0;
    if (d.Primary) flags |= MonitorFlagPrimary;
    if (d.Selected) flags |= MonitorFlagSelected;
    PutU8(out, flags);
  }
  return out;
}

std::vector<DisplayInfo> DecodeMonitors(ByteView b) {
  std::vector<DisplayInfo> out;
  if (b.empty()) return out;
  std::size_t n = b[0];
  if (n == 0 || b.size() < 1 + kDisplayEntry * n) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t o = 1 + i * kDisplayEntry;
    DisplayInfo d;
    d.Index = b[o];
    d.X = static_cast<std::int32_t>(GetU32(b, o + 1));
    d.Y = static_cast<std::int32_t>(GetU32(b, o + 5));
    d.Width = GetU16(b, o + 9);
    d.Height = GetU16(b, o + 11);
    d.DPI = GetU16(b, o + 13);
    d.Primary = (b[o + 15] & MonitorFlagPrimary) != 0;
    d.Selected = (b[o + 15] & MonitorFlagSelected) != 0;
    out.push_back(d);
  }
  return out;
}

Bytes EncodePolicy(std::string_view mode, std::int64_t max_bytes, std::string_view extensions) {
  mode = cut(mode, kMaxPolicyMode);
  extensions = cut(extensions, kMaxLongText);
  Bytes out;
  out.reserve(1 + mode.size() + 8 + 2 + extensions.size());
  PutU8(out, static_cast<std::uint8_t>(mode.size()));
  PutBytes(out, mode);
  PutU64(out, static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0)));
  PutU16(out, static_cast<std::uint16_t>(extensions.size()));
  PutBytes(out, extensions);
  return out;
}

PolicyPayload DecodePolicy(ByteView b) {
  PolicyPayload p;
  p.Mode = "off";
  if (b.empty()) return p;
  std::size_t m = b[0];
  if (b.size() < m + 11) return p;
  p.Mode = text(b, 1, m);
  p.MaxBytes = static_cast<std::int64_t>(GetU64(b, 1 + m));
  std::size_t e = GetU16(b, 9 + m);
  if (b.size() >= 11 + m + e) p.Extensions = text(b, 11 + m, e);
  return p;
}

Bytes EncodeFileList(const std::vector<FileListEntry>& files) {
  Bytes out;
  putFileList(out, files);
  return out;
}

std::vector<FileListEntry> DecodeFileList(ByteView b) {
  std::vector<FileListEntry> out;
  if (b.size() < 2) return out;
  std::size_t n = GetU16(b, 0);
  std::size_t o = 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (b.size() < o + 10) break;
    std::uint64_t size = GetU64(b, o);
    std::size_t nl = GetU16(b, o + 8);
    if (b.size() < o + 10 + nl) break;
    out.push_back({text(b, o + 10, nl), static_cast<std::int64_t>(size)});
    o += 10 + nl;
  }
  return out;
}

Bytes EncodeFileOffer(std::uint32_t generation, const std::vector<FileListEntry>& files) {
  Bytes out;
  PutU32(out, generation);
  putFileList(out, files);
  return out;
}

Bytes EncodeFileDir(std::string_view path, const std::vector<DirEntry>& entries, bool cut,
                    std::string_view error) {
  Bytes out;
  putShortText(out, path, kMaxLongText);
  std::size_t n = std::min(entries.size(), kMaxListEntries);
  cut = cut || entries.size() > n;
  PutU16(out, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const DirEntry& e = entries[i];
    std::uint8_t flags = (e.Dir ? 1 : 0) | (e.Drive ? 2 : 0);
    PutU8(out, flags);
    PutU64(out, static_cast<std::uint64_t>(e.Size));
    PutU64(out, static_cast<std::uint64_t>(e.Modified));
    putShortText(out, e.Name, MaxFileNameBytes);
  }
  if (cut || !error.empty()) {
    PutU8(out, cut ? 1 : 0);
    putShortText(out, error, MaxFileNameBytes);
  }
  return out;
}

FileDir DecodeFileDir(ByteView b) {
  FileDir d;
  if (b.size() < 4) return d;
  std::size_t pl = GetU16(b, 0);
  if (b.size() < 2 + pl) return d;
  d.Path = text(b, 2, pl);
  std::size_t o = 2 + pl;
  if (b.size() < o + 2) return d;
  std::size_t n = GetU16(b, o);
  o += 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (b.size() < o + 19) break;
    DirEntry e;
    e.Dir = (b[o] & 1) != 0;
    e.Drive = (b[o] & 2) != 0;
    e.Size = static_cast<std::int64_t>(GetU64(b, o + 1));
    e.Modified = static_cast<std::int64_t>(GetU64(b, o + 9));
    std::size_t nl = GetU16(b, o + 17);
    if (b.size() < o + 19 + nl) break;
    e.Name = text(b, o + 19, nl);
    d.Entries.push_back(std::move(e));
    o += 19 + nl;
  }
  if (d.Entries.size() == n && b.size() >= o + 3) {
    d.Cut = (b[o] & 1) != 0;
    std::size_t el = GetU16(b, o + 1);
    if (b.size() >= o + 3 + el) d.ReadError = text(b, o + 3, el);
  }
  return d;
}

Result<PrintRedirect> DecodePrintRedirect(ByteView b) {
  if (b.size() <= 2) return Unexpected(ErrUnexpectedEOF);
  PrintRedirect r;
  r.On = b[0] == 1;
  std::size_t n = GetU16(b, 1);
  if (n > static_cast<std::size_t>(MaxRedirectPrinters)) return Unexpected(ErrUnexpectedEOF);
  std::size_t o = 3;
  for (std::size_t i = 0; i < n; ++i) {
    if (b.size() < o + 3) return Unexpected(ErrUnexpectedEOF);
    bool def = b[o] == 1;
    std::size_t nl = GetU16(b, o + 1);
    if (nl > static_cast<std::size_t>(MaxPrinterNameBytes) || b.size() < o + 3 + nl) {
      return Unexpected(ErrUnexpectedEOF);
    }
    r.Printers.push_back({text(b, o + 3, nl), def});
    o += 3 + nl;
  }
  return r;
}

Bytes EncodePrintStatus(bool ok, bool on, std::string_view err) {
  Bytes b;
  PutU8(b, ok ? 1 : 0);
  PutU8(b, on ? 1 : 0);
  PutU16(b, static_cast<std::uint16_t>(err.size()));
  PutBytes(b, err);
  return b;
}

Result<PrintPage> DecodePrintPage(ByteView b) {
  if (b.size() < 18) return Unexpected(ErrUnexpectedEOF);
  PrintPage c;
  c.Job = GetU32(b, 0);
  c.Page = GetU16(b, 4);
  c.Pages = GetU16(b, 6);
  c.Offset = GetU32(b, 8);
  c.Total = GetU32(b, 12);
  std::size_t p = GetU16(b, 16);
  if (p > static_cast<std::size_t>(MaxPrinterNameBytes) || b.size() < 18 + p) {
    return Unexpected(ErrUnexpectedEOF);
  }
  c.Printer = text(b, 18, p);
  ByteView rest = b.subspan(18 + p);
  c.Chunk = rest;
  // The chunk that ends the page carries 2 more bytes: the copies. An offset past the total
  // cannot end a page, so such a chunk is all data.
  if (c.Offset <= c.Total) {
    std::uint64_t left = std::uint64_t{c.Total} - c.Offset;
    if (rest.size() >= left + 2) {
      c.Chunk = rest.first(left);
      std::uint16_t copies = GetU16(rest, left);
      if (copies == 0) copies = 1;
      if (copies >= 100) copies = 99;
      c.Copies = copies;
    }
  }
  return c;
}

}  // namespace qel::screen
