#include "platform/shm.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "platform/knownfolders.h"
#include "platform/sessions.h"

namespace qel::platform {

const Error& ErrSharedNotFound = *new Error("shm: not found");
const Error& ErrSharedForeign = *new Error("shm: object owned by another user or shared");

namespace {

Error sysErr(std::string_view op, std::string_view name) {
  return Errorf("shm: {} {}: {}", op, name, std::strerror(errno));
}

// An object that this user may trust: owned by us, no access for group or others.
bool trusted(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The name still stands for the object behind fd.
bool nameIsObject(const std::string& posix_name, int fd) {
  int cur = shm_open(posix_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (cur < 0) return false;
  struct stat a {
  }, b{};
  bool same =
      fstat(fd, &a) == 0 && fstat(cur, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  close(cur);
  return same;
}

// Every handle holds a shared lock on its object; a handle that closes gives its lock up and
// removes the name when it then gets the lock exclusively: no other handle is left. Returns
// whether the name no longer stands for the object (removed now or before).
bool dropHold(int fd, const std::string& posix_name) {
  flock(fd, LOCK_UN);
  if (!nameIsObject(posix_name, fd)) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  shm_unlink(posix_name.c_str());
  return true;
}

// Removes a name that no process holds, when it is still the object of that inode. Returns
// whether the name is gone or another object's; false while some process holds it.
bool removeIfUnheld(const std::string& posix_name, unsigned long long ino) {
  int fd = shm_open(posix_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return true;
  struct stat st {};
  bool ours = fstat(fd, &st) == 0 && st.st_uid == geteuid() && st.st_ino == ino;
  bool gone = !ours;
  if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    shm_unlink(posix_name.c_str());
    gone = true;
  }
  close(fd);
  return gone;
}

// The handles open in this process, by descriptor, so that an ending process can give them up.
struct liveHolds {
  std::mutex mu;
  std::map<int, std::string> by_fd;
};
liveHolds& holds() {
  static auto* h = new liveHolds;  // never destroyed: atexit and late destructors use it
  return *h;
}

class creations;
creations& creationTable();

// The sections this process created and holds, by platform root, so that they go when it ends
// and a later process can remove those of a creator that died without removing them. Each root
// has a folder (ROOT/.kernel/shm) with one record per creating process, named by its process id
// and start time, listing each POSIX name with the inode it was created as: a name re-created
// since by another process has another inode and is left alone. A lock in that folder keeps a
// sweep from meeting a creation.
class creations {
 public:
  // Before the first creation under the root: removes what dead creators left.
  void BeforeCreate(const std::filesystem::path& root) {
    std::lock_guard lk(mu_);
    if (!swept_.insert(root).second) return;
    std::atexit([] { creationTable().RemoveAll(); });
    sweep(root);
  }
  static void Sweep(const std::filesystem::path& root) { sweep(root); }
  // Holds the root's lock (shared) for a creation and its record.
  int LockShared(const std::filesystem::path& root) { return lockRoot(root, LOCK_SH); }
  static void Unlock(int fd) {
    if (fd >= 0) close(fd);
  }
  void Add(const std::filesystem::path& root, const std::string& name, ino_t ino) {
    std::lock_guard lk(mu_);
    roots_[root][name] = ino;
    save(root);
  }
  void Remove(const std::string& name) {
    std::lock_guard lk(mu_);
    for (auto& [root, names] : roots_) {
      if (names.erase(name)) save(root);
    }
  }
  // Gives up every handle of this process, removes the names that nobody else holds and the
  // records of those: for a process that ends. A thread that holds a table while the process
  // ends leaves the work to the next start's sweep.
  void RemoveAll() {
    auto& h = holds();
    std::unique_lock hl(h.mu, std::defer_lock);
    std::unique_lock lk(mu_, std::defer_lock);
    for (int i = 0; i < 100 && !(hl.owns_lock() || hl.try_lock()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 100 && !lk.try_lock(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!hl.owns_lock() || !lk.owns_lock()) return;
    for (const auto& [fd, name] : h.by_fd) flock(fd, LOCK_UN);
    for (const auto& [fd, name] : h.by_fd) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && nameIsObject(name, fd)) shm_unlink(name.c_str());
    }
    for (auto& [root, names] : roots_) {
      std::erase_if(names, [](const auto& e) { return removeIfUnheld(e.first, e.second); });
      save(root);
    }
  }

 private:
  static std::filesystem::path dir(const std::filesystem::path& root) {
    return root / ".kernel" / "shm";
  }
  static int lockRoot(const std::filesystem::path& root, int how) {
    std::error_code ec;
    std::filesystem::create_directories(dir(root), ec);
    int fd = open((dir(root) / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, how) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The start time of a process (clock ticks since boot), 0 when it does not run.
  static unsigned long long startTime(long pid) {
    // A process that ends meanwhile fails the read (ESRCH), which reads as not running.
    std::string stat = ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    // Fields 3 to 21, then the start time (field 22).
    for (int i = 3; i <= 21 && rest >> field; ++i) {
    }
    unsigned long long start = 0;
    rest >> start;
    return start;
  }
  static std::string selfRecord() { return fmt::format("{}-{}", getpid(), startTime(getpid())); }
  void save(const std::filesystem::path& root) {
    const auto file = dir(root) / selfRecord();
    const auto& names = roots_[root];
    std::error_code ec;
    if (names.empty()) {
      std::filesystem::remove(file, ec);
      return;
    }
    std::filesystem::create_directories(dir(root), ec);
    std::string text;
    for (const auto& [name, ino] : names) text += fmt::format("{} {}\n", name, ino);
    const auto tmp = std::filesystem::path(file.string() + ".tmp");
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << text;
    }
    std::filesystem::rename(tmp, file, ec);
  }
  // Removes the sections of every creator under the root that no longer runs.
  static void sweep(const std::filesystem::path& root) {
    int lock = lockRoot(root, LOCK_EX);
    if (lock < 0) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir(root), ec)) {
      long pid = 0;
      unsigned long long start = 0;
      const std::string file = entry.path().filename().string();
      if (std::sscanf(file.c_str(), "%ld-%llu", &pid, &start) != 2 ||
          file != fmt::format("{}-{}", pid, start)) {
        continue;
      }
      if (pid <= 0 || startTime(pid) == start) continue;  // its creator still runs
      std::string left;
      {
        std::ifstream in(entry.path());
        std::string name;
        unsigned long long ino = 0;
        // A name that a live process still holds stays, and so does its line: its last holder
        // removes it, or a later sweep once nobody holds it.
        while (in >> name >> ino) {
          if (!removeIfUnheld(name, ino)) left += fmt::format("{} {}\n", name, ino);
        }
      }
      if (left.empty()) {
        std::filesystem::remove(entry.path(), ec);
      } else {
        const auto tmp = std::filesystem::path(entry.path().string() + ".tmp");
        {
          std::ofstream out(tmp, std::ios::trunc);
          out << left;
        }
        std::filesystem::rename(tmp, entry.path(), ec);
      }
    }
    close(lock);
  }

  std::mutex mu_;
  std::set<std::filesystem::path> swept_;
  std::map<std::filesystem::path, std::map<std::string, ino_t>> roots_;
};

creations& creationTable() {
  static creations* c = new creations;  // never destroyed: atexit and late destructors use it
  return *c;
}

}  // namespace

void RemoveCreatedSharedObjects() {
  creationTable().RemoveAll();
}

void RemoveSharedObjectsOfEndedProcesses() {
  creationTable().Sweep(PlatformRoot());
}

std::string PosixSharedPrefix(const std::filesystem::path& root) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : root.string()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("/qel.{:012x}.", h & 0xFFFFFFFFFFFFull);
}

std::string PosixSharedName(std::string_view name) {
  return PosixSharedName(name, CurrentSessionId());
}

std::string PosixSharedName(std::string_view name, std::uint32_t session) {
  // POSIX names are machine-wide: a hash of the platform root keeps the objects of separate
  // roots (separate simulated machines) apart, while every process of one root meets the same.
  std::string out = PosixSharedPrefix(PlatformRoot());
  // Local names (and names without a prefix) live in the session's namespace; session 0 has
  // none of its own, so there they are the Global ones.
  std::string_view rest = name;
  bool global = false;
  if (rest.starts_with("Global\\")) {
    global = true;
    rest.remove_prefix(7);
  } else if (rest.starts_with("Local\\")) {
    rest.remove_prefix(6);
  }
  if (global || session == 0) {
    out += "g.";
  } else {
    out += fmt::format("s{}.", session);
  }
  for (char c : rest) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-' || c == '.')
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

namespace {

// Takes a hold on the object behind fd; false when its name went (or became another object's)
// before the hold was taken: its last holder was closing it.
bool takeHold(int fd, const std::string& posix_name) {
  if (flock(fd, LOCK_SH) != 0) return false;
  return nameIsObject(posix_name, fd);
}

void registerHold(int fd, const std::string& posix_name) {
  std::lock_guard lk(holds().mu);
  holds().by_fd[fd] = posix_name;
}

}  // namespace

Result<std::unique_ptr<SharedMemory>> SharedMemory::Create(std::string_view name,
                                                           std::size_t size) {
  if (size == 0) return Unexpected(Errorf("shm: create {}: empty size", name));
  std::string pn = PosixSharedName(name);
  const std::filesystem::path root = PlatformRoot();
  creationTable().BeforeCreate(root);
  bool created = true;
  int fd = -1;
  // An object found while its last holder closes it is gone a moment later: try again.
  for (int attempt = 0;; ++attempt) {
    int lock = creationTable().LockShared(root);
    created = true;
    fd = shm_open(pn.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = shm_open(pn.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    }
    if (fd < 0) {
      Error e = sysErr("create", name);
      creations::Unlock(lock);
      if (errno == ENOENT && attempt < 8) continue;
      return Unexpected(e);
    }
    if (created) {
      struct stat st {};
      if (fstat(fd, &st) == 0) creationTable().Add(root, pn, st.st_ino);
    }
    creations::Unlock(lock);
    if (!created && !trusted(fd)) {
      close(fd);
      return Unexpected(Wrapf(ErrSharedForeign, "shm: create {}", name));
    }
    if (takeHold(fd, pn)) break;
    close(fd);
    if (created) creationTable().Remove(pn);
    if (attempt >= 8) return Unexpected(Errorf("shm: create {}: removed meanwhile", name));
  }
  auto fail = [&](Error e) -> Result<std::unique_ptr<SharedMemory>> {
    if (dropHold(fd, pn) && created) creationTable().Remove(pn);
    close(fd);
    return Unexpected(std::move(e));
  };
  struct stat st {};
  if (fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) < size &&
                              ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    return fail(sysErr("size", name));
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(sysErr("map", name));
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  m->name_ = std::string(name);
  m->posix_name_ = pn;
  m->data_ = static_cast<std::uint8_t*>(p);
  m->size_ = size;
  m->fd_ = fd;
  m->owner_ = created;
  registerHold(fd, pn);
  return m;
}

Result<std::unique_ptr<SharedMemory>> SharedMemory::Open(std::string_view name, bool read_only) {
  std::string pn = PosixSharedName(name);
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = shm_open(pn.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
      if (errno == ENOENT) return Unexpected(Wrapf(ErrSharedNotFound, "shm: open {}", name));
      return Unexpected(sysErr("open", name));
    }
    if (!trusted(fd)) {
      close(fd);
      return Unexpected(Wrapf(ErrSharedForeign, "shm: open {}", name));
    }
    if (takeHold(fd, pn)) break;
    close(fd);
    if (attempt >= 8) return Unexpected(Wrapf(ErrSharedNotFound, "shm: open {}", name));
  }
  auto fail = [&](Error e) -> Result<std::unique_ptr<SharedMemory>> {
    dropHold(fd, pn);
    close(fd);
    return Unexpected(std::move(e));
  };
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    return fail(Errorf("shm: open {}: empty section", name));
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* p = mmap(nullptr, size, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(sysErr("map", name));
  std::unique_ptr<SharedMemory> m(new SharedMemory);
  m->name_ = std::string(name);
  m->posix_name_ = pn;
  m->data_ = static_cast<std::uint8_t*>(p);
  m->size_ = size;
  m->fd_ = fd;
  registerHold(fd, pn);
  return m;
}

SharedMemory::~SharedMemory() {
  if (data_) munmap(data_, size_);
  if (fd_ < 0) return;
  {
    std::lock_guard lk(holds().mu);
    holds().by_fd.erase(fd_);
  }
  // The creator's record stays while another process holds the object, so that a sweep after
  // this process ends can still remove it.
  if (dropHold(fd_, posix_name_) && owner_) creationTable().Remove(posix_name_);
  close(fd_);
}

// The event is one 32-bit word in a section of its own: 1 set, 0 clear; word 1 holds the mode.
namespace {
std::atomic<std::uint32_t>* eventWord(SharedMemory& m, int i) {
  return reinterpret_cast<std::atomic<std::uint32_t>*>(m.Data()) + i;
}
long futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op, val, ts, nullptr, 0);
}
// The section of an event: its name with ".event" after the namespace prefix.
std::string eventName(std::string_view name) {
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.starts_with(prefix)) {
      return std::string(prefix) + "event." + std::string(name.substr(prefix.size()));
    }
  }
  return "event." + std::string(name);
}
}  // namespace

Result<std::unique_ptr<NamedEvent>> NamedEvent::Create(std::string_view name, bool manual_reset,
                                                       bool initially_set) {
  auto m = SharedMemory::Create(eventName(name), 64);
  if (!m) return Unexpected(m.error());
  std::unique_ptr<NamedEvent> e(new NamedEvent);
  e->mem_ = std::move(*m);
  if (e->mem_->Created()) {
    eventWord(*e->mem_, 1)->store(manual_reset ? 1 : 0);
    eventWord(*e->mem_, 0)->store(initially_set ? 1 : 0);
  }
  return e;
}

Result<std::unique_ptr<NamedEvent>> NamedEvent::Open(std::string_view name) {
  auto m = SharedMemory::Open(eventName(name), false);
  if (!m) return Unexpected(m.error());
  if ((*m)->Size() < 8) return Unexpected(Errorf("shm: open event {}: too small", name));
  std::unique_ptr<NamedEvent> e(new NamedEvent);
  e->mem_ = std::move(*m);
  return e;
}

NamedEvent::~NamedEvent() = default;

void NamedEvent::Set() {
  auto* w = eventWord(*mem_, 0);
  w->store(1);
  futex(w, FUTEX_WAKE, INT32_MAX, nullptr);
}

void NamedEvent::Reset() {
  eventWord(*mem_, 0)->store(0);
}

bool NamedEvent::Wait(Duration timeout) {
  auto* w = eventWord(*mem_, 0);
  bool manual = eventWord(*mem_, 1)->load() != 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint32_t v = w->load();
    if (v == 1) {
      if (manual) return true;
      if (w->compare_exchange_strong(v, 0)) return true;
      continue;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex(w, FUTEX_WAIT, 0, &ts);
  }
}

}  // namespace qel::platform
