#include "moleip/moleip.h"

#include <cstring>
#include <optional>

namespace qel::moleip {

namespace {

std::uint32_t LE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The record count when data holds all its records, else nullopt.
std::optional<std::size_t> Count(ByteView data, std::size_t record) {
  if (data.size() < 4) return std::nullopt;
  std::size_t n = LE32(data.data());
  if ((data.size() - 4) / record < n) return std::nullopt;
  return n;
}

struct Tables {
  V4Table v4;
  V6Table v6;
};

const Tables& Loaded() {
  static const Tables tables{
      LoadV4(ByteView(detail::kDatacenter_ipv4, detail::kDatacenter_ipv4_size)),
      LoadV6(ByteView(detail::kDatacenter_ipv6, detail::kDatacenter_ipv6_size))};
  return tables;
}

// Package start: the tables are loaded with the program.
[[maybe_unused]] const Tables& kAtStart = Loaded();

}  // namespace

V4Table LoadV4(ByteView data) {
  V4Table t;
  auto n = Count(data, 8);
  if (!n) return t;
  t.start.resize(*n);
  t.end.resize(*n);
  const std::uint8_t* p = data.data() + 4;
  for (std::size_t i = 0; i < *n; ++i, p += 8) {
    t.start[i] = LE32(p);
    t.end[i] = LE32(p + 4);
  }
  return t;
}

V6Table LoadV6(ByteView data) {
  V6Table t;
  auto n = Count(data, 32);
  if (!n) return t;
  t.start.resize(*n);
  t.end.resize(*n);
  const std::uint8_t* p = data.data() + 4;
  for (std::size_t i = 0; i < *n; ++i, p += 32) {
    std::memcpy(t.start[i].data(), p, 16);
    std::memcpy(t.end[i].data(), p + 16, 16);
  }
  return t;
}

void LoadTables() {
  (void)Loaded();
}

const std::vector<std::uint32_t>& v4Start() {
  return Loaded().v4.start;
}
const std::vector<std::uint32_t>& v4End() {
  return Loaded().v4.end;
}
const std::vector<V6Addr>& v6Start() {
  return Loaded().v6.start;
}
const std::vector<V6Addr>& v6End() {
  return Loaded().v6.end;
}

}  // namespace qel::moleip
