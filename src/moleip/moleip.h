// The datacenter address tables: IPv4 and IPv6 address ranges from two data files built into
// the program, loaded at package start. Nothing in the system looks addresses up in them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/io.h"

namespace qel::moleip {

using V6Addr = std::array<std::uint8_t, 16>;

struct V4Table {
  std::vector<std::uint32_t> start, end;
};
struct V6Table {
  std::vector<V6Addr> start, end;
};

// A table file: a 32-bit little-endian record count N, then N records (IPv4: first and last
// address, each a 32-bit little-endian number; IPv6: first and last address, 16 bytes each).
// Data shorter than 4 bytes or than N records gives empty tables; bytes after them are ignored.
V4Table LoadV4(ByteView data);
V6Table LoadV6(ByteView data);

// Loads both package tables from the built-in files (once; the package's start does it too). A
// program calls it at its start, which also keeps the package in the program.
void LoadTables();

// The package tables, loaded from the built-in files.
const std::vector<std::uint32_t>& v4Start();
const std::vector<std::uint32_t>& v4End();
const std::vector<V6Addr>& v6Start();
const std::vector<V6Addr>& v6End();

namespace detail {
extern const unsigned char kDatacenter_ipv4[];
extern const std::size_t kDatacenter_ipv4_size;
extern const unsigned char kDatacenter_ipv6[];
extern const std::size_t kDatacenter_ipv6_size;
}  // namespace detail

}  // namespace qel::moleip
