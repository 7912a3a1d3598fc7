#include "peerpath/netchange.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "peerpath/directmem.h"

namespace qel::peerpath {

namespace {

constexpr std::size_t kRowFields = 14;
constexpr std::size_t kRowSize = kRowFields * 4;
constexpr std::uint32_t kMaxTableSize = 1 << 20;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::string networkFingerprint(const std::vector<platform::InterfaceAddrs>& interfaces,
                               std::string_view gateway) {
  std::vector<std::string> addrs;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    addrs.insert(addrs.end(), i.addresses.begin(), i.addresses.end());
  }
  if (addrs.empty() && gateway.empty()) return "";
  std::sort(addrs.begin(), addrs.end());
  std::string out;
  for (std::size_t k = 0; k < addrs.size(); ++k) {
    if (k) out += ',';
    out += addrs[k];
  }
  out += '|';
  out += gateway;
  return out;
}

std::string gatewayFromForwardTable(ByteView table) {
  if (table.size() < 4) return "";
  std::uint32_t rows = le32(table.data());
  const std::uint8_t* best = nullptr;
  std::uint32_t best_metric = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint64_t off = 4 + r * kRowSize;
    if (off + kRowSize > table.size()) break;  // rows past the returned size are not read
    const std::uint8_t* row = table.data() + off;
    bool zero_dest = le32(row) == 0 && le32(row + 4) == 0;
    std::uint32_t next_hop = le32(row + 12);
    if (!zero_dest || next_hop == 0) continue;
    std::uint32_t metric1 = le32(row + 36);
    if (!best || metric1 < best_metric) {
      best = row;
      best_metric = metric1;
    }
  }
  if (!best) return "";
  // The next hop's bytes lie in network order.
  return fmt::format("{}.{}.{}.{}#{}", best[12], best[13], best[14], best[15], le32(best + 16));
}

std::string defaultGateway() {
  // The table is asked for once into a buffer of the size it had last time; only a table that
  // grew meanwhile is asked for again, at the size it gave.
  static std::atomic<std::uint32_t> lastSize{0};
  std::uint32_t size = lastSize.load(std::memory_order_relaxed);
  Bytes buf(size);
  for (int tries = 0; tries < 3; ++tries) {
    std::uint32_t rc = platform::GetIpForwardTable(buf, &size, true);
    if (rc == platform::kNoError) {
      buf.resize(std::min<std::size_t>(size, buf.size()));
      return gatewayFromForwardTable(buf);
    }
    if (rc != platform::kErrorInsufficientBuffer || size == 0 || size > kMaxTableSize) return "";
    lastSize.store(size, std::memory_order_relaxed);
    buf.assign(size, 0);
  }
  return "";
}

std::string currentFingerprint() {
  auto ifs = platform::Interfaces();
  return networkFingerprint(ifs ? *ifs : std::vector<platform::InterfaceAddrs>{}, defaultGateway());
}

void runNetworkWatch(const Context& ctx, const std::function<std::string()>& fingerprint,
                     Clock& clock, Duration interval) {
  std::string last = fingerprint();
  // The ticks fall on the wake grid, with the program's other periodic wakes.
  // On the real clock a timed wait on the context's end: no timer thread wakes for the tick.
  PeriodicWake ticks(clock, interval);
  while (!ctx.Done()) {
    if (!ticks.Wait(ctx.DoneSignal())) return;
    std::string now = fingerprint();
    if (!last.empty() && !now.empty() && now != last) ClearDirectBlocks();
    if (!now.empty()) last = now;
  }
}

void WatchNetwork() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process.
    std::thread([] {
      runNetworkWatch(Context::Background(), currentFingerprint, RealClock());
    }).detach();
  });
}

}  // namespace qel::peerpath
