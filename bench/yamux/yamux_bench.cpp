// yamux throughput, fairness and memory. One stream over loopback TCP is measured in two
// placements (one core: writer and reader on the same processor, the cost of a byte; two cores:
// the writer on one, the reader on the other), our sessions alternating with the Go reference
// package (testing/yamuxpeer) in the same run, beside a plain TCP socket with a sweep of write
// sizes; across the two implementations too; 64 concurrent streams report each stream's share;
// idle streams report their heap. The processors are the first two the bench may run on: run it
// under `taskset -c A,B`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "common/pin.h"
#include "yamux/session.h"

extern char** environ;

namespace qel::yamux {
namespace {

using bench::CpuList;
using bench::PinThread;
using bench::RanOn;
using bench::RunPinned;

constexpr std::int64_t kTransfer = 256 << 20;
constexpr std::size_t kChunk = 64 * 1024;

Config BenchConfig() {
  Config c = DefaultConfig();
  c.log_output = DiscardWriter();
  return c;
}

// Where the writer and the reader of one stream run: one core (both on the bench's first
// processor) or two (the writer on the first, the reader on the second). Each session's threads
// run beside its end: the client's with the writer, the server's with the reader.
struct Placement {
  std::vector<int> writer, reader, all;
};

// The bench's processors, as the main thread found them at the start.
const std::vector<int>& BenchCpus() {
  static const std::vector<int> cpus = bench::AllowedCpus();
  return cpus;
}

bool PlacementFor(benchmark::State& state, int cores, Placement& p) {
  const auto& cpus = BenchCpus();
  if (static_cast<int>(cpus.size()) < cores) {
    state.SkipWithError("too few processors for this placement (run under taskset -c A,B)");
    return false;
  }
  p.writer = {cpus[0]};
  p.reader = {cpus[cores - 1]};
  p.all.assign(cpus.begin(), cpus.begin() + cores);
  return true;
}

// Context switches of this process so far (voluntary and forced): the wake-ups a transfer costs.
long Switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double CpuSecs(const rusage& ru) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double ProcessCpuSecs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return CpuSecs(ru);
}

// How often the processors went idle so far (the sum of their cpuidle states' entries; in a
// virtual machine an idle processor gives its time back to the host, and waking it again is the
// slow part of a wake-up across processors); -1 when the kernel does not tell.
long IdleEntries(const std::vector<int>& cpus) {
  long n = 0;
  bool any = false;
  for (int c : cpus) {
    for (int s = 0; s < 8; ++s) {
      std::ifstream f("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpuidle/state" +
                      std::to_string(s) + "/usage");
      long v = 0;
      if (!(f >> v)) break;
      n += v;
      any = true;
    }
  }
  return any ? n : -1;
}

// Time the host of a virtual machine took the processors away (steal, /proc/stat) so far, in
// seconds (10 ms steps); -1 when the kernel does not tell.
double StealSecs(const std::vector<int>& cpus) {
  std::ifstream f("/proc/stat");
  std::string line;
  double ticks = 0;
  int found = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    for (int c : cpus) {
      if (name != "cpu" + std::to_string(c)) continue;
      long v[8] = {};
      for (long& x : v) in >> x;
      ticks += static_cast<double>(v[7]);
      ++found;
    }
  }
  return found ? ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) : -1;
}

// The latency of waking a thread that sleeps in the kernel (a futex) on processor to, from a
// thread on processor from that stays busy, after the sleeper's processor was idle for idle:
// the median and 90th percentile over rounds, in microseconds. The cost each of a transfer's
// cross-processor wake-ups pays; it swings with how busy the host of a virtual machine is.
struct WakeLatency {
  double median_us = 0, p90_us = 0;
};

WakeLatency ProbeWake(int from, int to, std::chrono::microseconds idle, int rounds = 200) {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::int64_t> woke_ns{0};
  std::vector<double> lat;
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::thread sleeper([&] {
    PinThread({to});
    std::uint32_t seen = 0;
    for (int i = 0; i < rounds; ++i) {
      while (seq.load() == seen) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq), FUTEX_WAIT_PRIVATE, seen,
                nullptr, nullptr, 0);
      }
      seen = seq.load();
      woke_ns.store(now_ns());
    }
  });
  std::thread waker([&] {
    PinThread({from});
    for (int i = 0; i < rounds; ++i) {
      const auto until = std::chrono::steady_clock::now() + idle;
      while (std::chrono::steady_clock::now() < until) {
      }
      woke_ns.store(0);
      const std::int64_t t0 = now_ns();
      seq.fetch_add(1);
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
      std::int64_t t1;
      while ((t1 = woke_ns.load()) == 0) {
      }
      lat.push_back(static_cast<double>(t1 - t0) / 1e3);
    }
  });
  waker.join();
  sleeper.join();
  std::sort(lat.begin(), lat.end());
  return {lat[lat.size() / 2], lat[lat.size() * 9 / 10]};
}

// Runs the Go peer with its output on a pipe; with cpus, the peer's process may run only there
// (it is started from a thread pinned to them) and gomaxprocs sets its GOMAXPROCS.
class GoPeer {
 public:
  explicit GoPeer(std::vector<std::string> args, const std::vector<int>& cpus = {},
                  int gomaxprocs = 0) {
    args.insert(args.begin(), QEL_YAMUXPEER);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (gomaxprocs == 0 || std::strncmp(*e, "GOMAXPROCS=", 11) != 0) env.emplace_back(*e);
    }
    if (gomaxprocs > 0) env.push_back("GOMAXPROCS=" + std::to_string(gomaxprocs));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto spawn = [&] {
      if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    };
    if (cpus.empty()) {
      spawn();
    } else {
      RunPinned(cpus, spawn);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~GoPeer() {
    ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0 || ::read(out_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  // Where the peer's main thread may run, while the process (or its zombie) is there.
  std::string Place() const { return pid_ > 0 ? bench::TaskPlace(pid_, pid_) : "?"; }
  // Waits (at most 60 s) for a peer that ends by itself; its context switches, or -1, and with
  // cpu_secs the processor time it used.
  long WaitSwitches(double* cpu_secs = nullptr) {
    for (int i = 0; i < 60000 && pid_ > 0; ++i) {
      rusage ru{};
      int st = 0;
      pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
      if (r == pid_) {
        pid_ = -1;
        if (cpu_secs) *cpu_secs = CpuSecs(ru);
        return ru.ru_nvcsw + ru.ru_nivcsw;
      }
      if (r < 0) break;
      std::this_thread::sleep_for(1ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

bool HavePeer(benchmark::State& state) {
  if (std::filesystem::exists(QEL_YAMUXPEER)) return true;
  state.SkipWithError("Go yamux peer not built");
  return false;
}

// Threads of this process that are not in before and still run.
std::vector<pid_t> NewTasks(const std::vector<pid_t>& before) {
  std::set<pid_t> old(before.begin(), before.end());
  std::vector<pid_t> out;
  for (pid_t t : bench::TaskIds()) {
    if (!old.contains(t) && std::filesystem::exists("/proc/self/task/" + std::to_string(t))) {
      out.push_back(t);
    }
  }
  return out;
}

// Our client and server over loopback TCP; with a placement, each session's threads run beside
// its end (started from a thread pinned there).
struct TcpPair {
  std::shared_ptr<Session> client, server;
  std::vector<pid_t> client_tasks, server_tasks;
  TcpPair() {
    auto ln = *ListenTCP("127.0.0.1:0");
    std::thread t([&] { server = *Server(*ln->Accept(), BenchConfig()); });
    client = *Client(*DialTCP(Context::Background(), ln->Address().address), BenchConfig());
    t.join();
  }
  explicit TcpPair(const Placement& p) {
    auto ln = *ListenTCP("127.0.0.1:0");
    ConnPtr dialed;
    std::thread t([&] { dialed = *DialTCP(Context::Background(), ln->Address().address); });
    ConnPtr accepted = *ln->Accept();
    t.join();
    auto before = bench::TaskIds();
    RunPinned(p.reader, [&] { server = *Server(accepted, BenchConfig()); });
    server_tasks = NewTasks(before);
    before = bench::TaskIds();
    RunPinned(p.writer, [&] { client = *Client(dialed, BenchConfig()); });
    client_tasks = NewTasks(before);
  }
};

std::shared_ptr<Session> DialGo(const std::string& addr) {
  return *Client(*DialTCP(Context::Background(), addr), BenchConfig());
}

void WriteTotal(Stream& st, std::int64_t total, RanOn* ran = nullptr) {
  Bytes buf(kChunk, 0x5a);
  for (std::int64_t sent = 0; sent < total; sent += kChunk) {
    if (WriteAll(st, buf)) return;
    if (ran) ran->Note();
  }
}

std::int64_t Drain(Stream& st, RanOn* ran = nullptr) {
  Bytes buf(kChunk);
  std::int64_t n = 0;
  for (;;) {
    auto r = st.Read(buf);
    if (!r) return n;
    n += static_cast<std::int64_t>(*r);
    if (ran) ran->Note();
  }
}

// Frames of the transfer (64 KiB each), for counts per frame.
constexpr double kFrames = static_cast<double>(kTransfer) / kChunk;

struct Run {
  double secs = 0;
  long switches = -1;      // context switches of the transfer's process
  long idles = -1;         // times the placement's processors went idle
  long reader_idles = -1;  // of those, the reader's processor's (two cores)
  double steal = -1;       // seconds the host took the placement's processors away
  double cpu = -1;         // processor time of the transfer's process, seconds
  double writer_ms = -1;   // processor time of our writer thread, milliseconds
  std::string place;       // where its threads ran
};

// "10 ran 10 0.42/frame 102 ms": where a thread may run, where it was seen, its context switches
// per 64 KiB frame, the processor time it took for the transfer.
std::string ThreadText(const std::string& allowed, const std::string& ran, long switches,
                       double cpu_ms) {
  char sw[64];
  std::snprintf(sw, sizeof sw, " %.2f/frame %.0f ms", static_cast<double>(switches) / kFrames,
                cpu_ms);
  return allowed + " ran " + ran + sw;
}

// A session's threads, for ThreadText: their allowed processors, the last one they ran on, their
// switches and processor time since before.
std::string SessionText(const std::vector<pid_t>& tids, const std::vector<long>& before,
                        const std::vector<double>& cpu_before) {
  std::string s;
  for (std::size_t i = 0; i < tids.size(); ++i) {
    std::string place = bench::TaskPlace(tids[i]);  // "ALLOWED (last N)"
    const auto sp = place.find(' ');
    std::string allowed = place.substr(0, sp), last = "?";
    if (auto l = place.find("last "); l != std::string::npos) {
      last = place.substr(l + 5, place.size() - l - 6);
    }
    if (!s.empty()) s += "; ";
    s += ThreadText(allowed, last, bench::TaskSwitches(tids[i]) - before[i],
                    bench::TaskCpuMs(tids[i]) - cpu_before[i]);
  }
  return s;
}

// One stream of kTransfer bytes, our client to our server, with the writer and the reader pinned
// as placed; timed from the stream's open to the reader's end of stream. The place tells each
// thread's processors and context switches per frame (a session thread's "ran" is the last
// processor it ran on).
Run QelOnce(TcpPair& p, const Placement& pl) {
  RanOn wran, rran;
  std::int64_t got = 0;
  std::atomic<std::int64_t> end_ns{0};
  std::shared_ptr<Stream> wst;
  std::vector<long> client0, server0;
  std::vector<double> client_ms0, server_ms0;
  for (pid_t t : p.client_tasks) {
    client0.push_back(bench::TaskSwitches(t));
    client_ms0.push_back(bench::TaskCpuMs(t));
  }
  for (pid_t t : p.server_tasks) {
    server0.push_back(bench::TaskSwitches(t));
    server_ms0.push_back(bench::TaskCpuMs(t));
  }
  long wsw = 0, rsw = 0;
  double wms = 0, rms = 0;
  const long sw0 = Switches(), idle0 = IdleEntries(pl.all), ridle0 = IdleEntries(pl.reader);
  const double cpu0 = ProcessCpuSecs(), steal0 = StealSecs(pl.all);
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    PinThread(pl.reader);
    const long s0 = bench::TaskSwitches(gettid());
    const double ms0 = bench::TaskCpuMs(gettid());
    auto st = *p.server->AcceptStream();
    got = Drain(*st, &rran);
    end_ns = (std::chrono::steady_clock::now() - start).count();
    rsw = bench::TaskSwitches(gettid()) - s0;
    rms = bench::TaskCpuMs(gettid()) - ms0;
    (void)st->Close();
  });
  std::thread writer([&] {
    PinThread(pl.writer);
    const long s0 = bench::TaskSwitches(gettid());
    const double ms0 = bench::TaskCpuMs(gettid());
    wst = *p.client->OpenStream();
    WriteTotal(*wst, kTransfer, &wran);
    (void)wst->CloseWrite();
    wsw = bench::TaskSwitches(gettid()) - s0;
    wms = bench::TaskCpuMs(gettid()) - ms0;
  });
  writer.join();
  reader.join();
  (void)wst->Close();
  Run r;
  r.switches = Switches() - sw0;
  if (idle0 >= 0) r.idles = IdleEntries(pl.all) - idle0;
  if (ridle0 >= 0 && pl.all.size() > 1) r.reader_idles = IdleEntries(pl.reader) - ridle0;
  r.cpu = ProcessCpuSecs() - cpu0;
  if (steal0 >= 0) r.steal = StealSecs(pl.all) - steal0;
  r.secs = got == kTransfer ? static_cast<double>(end_ns.load()) / 1e9 : 0;
  r.writer_ms = wms;
  r.place = "writer " + ThreadText(CpuList(pl.writer), wran.Text(), wsw, wms) + ", reader " +
            ThreadText(CpuList(pl.reader), rran.Text(), rsw, rms) + ", client session " +
            SessionText(p.client_tasks, client0, client_ms0) + ", server session " +
            SessionText(p.server_tasks, server0, server_ms0);
  return r;
}

// One stream of kTransfer bytes, Go client to Go server in one Go process on the placement's
// processors (GOMAXPROCS as many), timed by the Go peer itself.
Run GoOnce(const Placement& pl) {
  const long idle0 = IdleEntries(pl.all);
  const double steal0 = StealSecs(pl.all);
  GoPeer go({"bench", std::to_string(kTransfer)}, pl.all, static_cast<int>(pl.all.size()));
  std::istringstream line(go.ReadLine());
  std::string w1, w2;
  std::int64_t bytes = 0, ns = 0;
  line >> w1 >> bytes >> w2 >> ns;
  Run r;
  r.place = "go process " + go.Place() + ", GOMAXPROCS=" + std::to_string(pl.all.size());
  r.switches = go.WaitSwitches(&r.cpu);
  if (idle0 >= 0) r.idles = IdleEntries(pl.all) - idle0;
  if (steal0 >= 0) r.steal = StealSecs(pl.all) - steal0;
  if (bytes == kTransfer && ns > 0) r.secs = static_cast<double>(ns) / 1e9;
  return r;
}

// One stream, ours and Go's in turn (the order swapping every iteration), in the placement of
// range(0) cores: each one's median rate, the ratio of each pair, context switches per 64 KiB.
void BM_OneStream_QelVsGo(benchmark::State& state) {
  Placement pl;
  if (!PlacementFor(state, static_cast<int>(state.range(0)), pl) || !HavePeer(state)) return;
  TcpPair p(pl);
  std::vector<double> qel, go, ratio, qsw, gsw, qidle, gidle, qcpu, gcpu, wake, qwriter;
  std::string qplace, gplace;
  bool go_first = false;
  const auto& cpus = BenchCpus();
  for (auto _ : state) {
    // Before each pair, the wake-up latency across the bench's first two processors, the spell
    // the pair runs in (a busy host makes it several times longer).
    WakeLatency wl;
    if (cpus.size() >= 2) wl = ProbeWake(cpus[0], cpus[1], std::chrono::microseconds(50));
    Run q, g;
    if (go_first) g = GoOnce(pl);
    q = QelOnce(p, pl);
    if (!go_first) g = GoOnce(pl);
    go_first = !go_first;
    if (q.secs <= 0 || g.secs <= 0) {
      state.SkipWithError(q.secs <= 0 ? "short transfer" : "Go peer bench failed");
      return;
    }
    state.SetIterationTime(q.secs);
    qel.push_back(kTransfer / q.secs / kGiB);
    go.push_back(kTransfer / g.secs / kGiB);
    ratio.push_back(g.secs / q.secs);
    qsw.push_back(q.switches / kFrames);
    if (g.switches >= 0) gsw.push_back(g.switches / kFrames);
    if (q.idles >= 0) qidle.push_back(q.idles / kFrames);
    if (g.idles >= 0) gidle.push_back(g.idles / kFrames);
    qcpu.push_back(q.cpu / q.secs);
    if (g.cpu >= 0) gcpu.push_back(g.cpu / g.secs);
    wake.push_back(wl.median_us);
    qwriter.push_back(q.writer_ms);
    // Each pair beside its spell, for reading one against the other.
    std::fprintf(
        stderr,
        "cores:%d pair %zu: ours %.2f go %.2f GiB/s ratio %.2f | wake %.1f us (p90 "
        "%.1f) | idle/frame ours %.2f (reader's %.2f) go %.2f | cores busy ours %.2f go %.2f | "
        "stolen ours %.0f %% go %.0f %% | our writer's cpu %.0f ms\n",
        static_cast<int>(state.range(0)), ratio.size(), qel.back(), go.back(), ratio.back(),
        wl.median_us, wl.p90_us, q.idles / kFrames, q.reader_idles / kFrames, g.idles / kFrames,
        q.cpu / q.secs, g.cpu / g.secs, 100 * q.steal / (q.secs * pl.all.size()),
        100 * g.steal / (g.secs * pl.all.size()), q.writer_ms);
    if (std::getenv("QEL_BENCH_THREADS")) std::fprintf(stderr, "  %s\n", q.place.c_str());
    qplace = q.place;
    gplace = g.place;
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
  state.counters["qel_GiBps"] = Median(qel);
  state.counters["go_GiBps"] = Median(go);
  state.counters["ratio"] = Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["qel_cs_per_frame"] = Median(qsw);
  state.counters["go_cs_per_frame"] = Median(gsw);
  state.counters["qel_idle_per_frame"] = Median(qidle);
  state.counters["go_idle_per_frame"] = Median(gidle);
  state.counters["qel_cores_busy"] = Median(qcpu);
  state.counters["go_cores_busy"] = Median(gcpu);
  state.counters["wake_us"] = Median(wake);
  state.counters["qel_writer_cpu_ms"] = Median(qwriter);
  state.SetLabel(qplace + " | " + gplace);
}
BENCHMARK(BM_OneStream_QelVsGo)
    ->ArgName("cores")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// For comparison: the same bytes through a plain blocking loopback TCP socket, written in
// chunks of range(1) bytes and read in reads of 256 KiB, no framing, one writer and one reader
// thread pinned as placed for range(0) cores (a session also has its receive thread between the
// socket and the reader).
void BM_OneStream_RawTCP(benchmark::State& state) {
  Placement pl;
  if (!PlacementFor(state, static_cast<int>(state.range(0)), pl)) return;
  const auto chunk = static_cast<std::size_t>(state.range(1));
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(ls, 1) != 0 || ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("listen");
    return;
  }
  RanOn wran, rran;
  std::vector<double> sw;
  for (auto _ : state) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect");
      break;
    }
    int s = ::accept(ls, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::int64_t got = 0;
    const long sw0 = Switches();
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
      PinThread(pl.reader);
      Bytes buf(256 * 1024);
      for (;;) {
        ssize_t n = ::read(s, buf.data(), buf.size());
        if (n <= 0) return;
        got += n;
        rran.Note();
      }
    });
    std::thread writer([&] {
      PinThread(pl.writer);
      Bytes buf(chunk, 0x5a);
      for (std::int64_t sent = 0; sent < kTransfer;) {
        ssize_t n = ::write(c, buf.data(), std::min<std::int64_t>(chunk, kTransfer - sent));
        if (n <= 0) break;
        sent += n;
        wran.Note();
      }
      ::shutdown(c, SHUT_WR);
    });
    writer.join();
    reader.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    sw.push_back((Switches() - sw0) / kFrames);
    ::close(c);
    ::close(s);
    if (got != kTransfer) state.SkipWithError("short transfer");
  }
  ::close(ls);
  state.SetBytesProcessed(state.iterations() * kTransfer);
  state.counters["cs_per_64KiB"] = Median(sw);
  state.SetLabel("writer " + CpuList(pl.writer) + " ran " + wran.Text() + ", reader " +
                 CpuList(pl.reader) + " ran " + rran.Text());
}
BENCHMARK(BM_OneStream_RawTCP)
    ->ArgNames({"cores", "write"})
    ->ArgsProduct({{1, 2}, {16 << 10, 64 << 10, 256 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The cost of one stream at a screen's pace, which sleeps between pictures: 30 writes of range(0)
// bytes a second for 2 s, writer and reader on two cores as in the two-core placement; the
// process's processor time (both ends, all threads) as percent of one core. Waiting that polls
// instead of sleeping would show here.
void BM_OneStream_Paced(benchmark::State& state) {
  constexpr int kFps = 30, kPictures = 60;
  const auto size = static_cast<std::size_t>(state.range(0));
  Placement pl;
  if (!PlacementFor(state, 2, pl)) return;
  TcpPair p(pl);
  for (auto _ : state) {
    std::int64_t got = 0;
    std::shared_ptr<Stream> wst;
    const double cpu0 = ProcessCpuSecs();
    const long sw0 = Switches();
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
      PinThread(pl.reader);
      auto st = *p.server->AcceptStream();
      got = Drain(*st);
      (void)st->Close();
    });
    std::thread writer([&] {
      PinThread(pl.writer);
      wst = *p.client->OpenStream();
      Bytes picture(size, 0x5a);
      for (int i = 0; i < kPictures; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kFps) * i);
        if (WriteAll(*wst, picture)) return;
      }
      (void)wst->CloseWrite();
    });
    writer.join();
    reader.join();
    (void)wst->Close();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["cpu_%_of_core"] = 100 * (ProcessCpuSecs() - cpu0) / wall;
    state.counters["cs_per_picture"] = static_cast<double>(Switches() - sw0) / kPictures;
    if (got != static_cast<std::int64_t>(size) * kPictures) state.SkipWithError("short transfer");
  }
}
BENCHMARK(BM_OneStream_Paced)
    ->ArgName("picture")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// One stream across the implementations: our client writing to the Go server, and the Go
// server writing to our client.
void BM_OneStream_QelToGo(benchmark::State& state) {
  if (!HavePeer(state)) return;
  GoPeer go({"serve"});
  std::istringstream line(go.ReadLine());
  std::string w, addr;
  line >> w >> addr;
  auto sess = DialGo(addr);
  for (auto _ : state) {
    auto st = *sess->OpenStream();
    (void)WriteString(*st, "discard\n");
    WriteTotal(*st, kTransfer);
    (void)st->CloseWrite();
    auto reply = ReadAll(*st);
    if (!reply || AsString(*reply) != std::to_string(kTransfer) + "\n") {
      state.SkipWithError("discard reply");
    }
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_OneStream_QelToGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OneStream_GoToQel(benchmark::State& state) {
  if (!HavePeer(state)) return;
  GoPeer go({"serve"});
  std::istringstream line(go.ReadLine());
  std::string w, addr;
  line >> w >> addr;
  auto sess = DialGo(addr);
  for (auto _ : state) {
    auto st = *sess->OpenStream();
    (void)WriteString(*st, "zeros " + std::to_string(kTransfer) + "\n");
    if (Drain(*st) != kTransfer) state.SkipWithError("short transfer");
    (void)st->Close();
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_OneStream_GoToQel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 64 streams write at once for a second; every stream's share of the bytes is reported
// (1.0 is an equal share).
void BM_64Streams(benchmark::State& state) {
  constexpr int kStreams = 64;
  TcpPair p;
  for (auto _ : state) {
    std::vector<std::int64_t> got(kStreams);
    std::vector<std::thread> readers;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(*p.client->OpenStream());
      auto st = *p.server->AcceptStream();
      readers.emplace_back([&got, st, i] { got[i] = Drain(*st); });
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    auto start = std::chrono::steady_clock::now();
    for (auto& st : streams) {
      writers.emplace_back([&stop, st] {
        Bytes buf(kChunk, 1);
        while (!stop.load(std::memory_order_relaxed)) {
          if (WriteAll(*st, buf)) break;
        }
        (void)st->CloseWrite();
      });
    }
    std::this_thread::sleep_for(1s);
    stop = true;
    for (auto& t : writers) t.join();
    for (auto& t : readers) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::int64_t total = 0;
    for (auto g : got) total += g;
    double mean = static_cast<double>(total) / kStreams;
    auto [mn, mx] = std::minmax_element(got.begin(), got.end());
    state.SetIterationTime(secs);
    state.counters["total_MBps"] = static_cast<double>(total) / secs / 1e6;
    state.counters["min_share"] = static_cast<double>(*mn) / mean;
    state.counters["max_share"] = static_cast<double>(*mx) / mean;
    for (auto& st : streams) (void)st->Close();
  }
}
BENCHMARK(BM_64Streams)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same for the Go reference, Go client to Go server, timed by the Go peer itself.
void BM_64Streams_Go(benchmark::State& state) {
  if (!HavePeer(state)) return;
  for (auto _ : state) {
    GoPeer go({"benchstreams", "64", "1000"});
    std::istringstream line(go.ReadLine());
    std::string w;
    std::int64_t bytes = 0, ns = 0, mn = 0, mx = 0;
    line >> w >> bytes >> w >> ns >> w >> mn >> w >> mx;
    if (bytes <= 0 || ns <= 0) {
      state.SkipWithError("Go peer bench failed");
      return;
    }
    double secs = static_cast<double>(ns) / 1e9, mean = static_cast<double>(bytes) / 64;
    state.SetIterationTime(secs);
    state.counters["total_MBps"] = static_cast<double>(bytes) / secs / 1e6;
    state.counters["min_share"] = static_cast<double>(mn) / mean;
    state.counters["max_share"] = static_cast<double>(mx) / mean;
  }
}
BENCHMARK(BM_64Streams_Go)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Heap per idle stream: open N streams, accept them all, and count what the heap grew by.
void BM_IdleStreamMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TcpPair p;
    std::vector<std::shared_ptr<Stream>> ours, theirs;
    ours.reserve(n);
    theirs.reserve(n);
    (void)p.client->Ping();  // both sessions fully started
    malloc_trim(0);
    auto before = mallinfo2().uordblks;
    for (int i = 0; i < n; ++i) {
      ours.push_back(*p.client->OpenStream());
      theirs.push_back(*p.server->AcceptStream());
    }
    (void)p.client->Ping();  // every ACK has been handled
    auto after = mallinfo2().uordblks;
    state.counters["bytes_per_stream"] =
        static_cast<double>(after - before) / (2.0 * static_cast<double>(n));
    state.counters["streams"] = p.client->NumStreams();
  }
}
BENCHMARK(BM_IdleStreamMemory)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qel::yamux

BENCHMARK_MAIN();
