#include "agent2/userside/userside.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/fileutil.h"
#include "platform/knownfolders.h"

namespace qel::agent2 {
namespace {

namespace fs = std::filesystem;

// A new list file in the temporary folder, written as the caller (the session user).
Result<fs::path> writeListFile(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += p + "\n";
  // The account's %TEMP% of the platform, never the machine's shared temporary folder.
  auto temp = platform::EnsureKnownFolder(platform::KnownFolder::kTemp);
  if (!temp) return Unexpected(temp.error());
  const fs::path dir = *temp;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint8_t r[4];
    if (Error err = FillRandom(r)) return Unexpected(err);
    std::uint32_t n = r[0] | (r[1] << 8) | (r[2] << 16) | (std::uint32_t(r[3]) << 24);
    fs::path name = dir / fmt::format("qel-clip-{}.txt", n);
    auto f = File::CreateNew(name);
    if (!f) {
      if (Is(f.error(), ErrExist)) continue;
      return Unexpected(f.error());
    }
    if (Error err = (*f)->WriteAll(AsBytes(text))) {
      (void)(*f)->Close();
      (void)RemoveFile(name);
      return Unexpected(err);
    }
    if (Error err = (*f)->Close()) {
      (void)RemoveFile(name);
      return Unexpected(err);
    }
    return name;
  }
  return Unexpected(Error("qel-clip: no free file name"));
}

}  // namespace

Error runCommandInSession(std::uint32_t session, const fs::path& exe,
                          const std::vector<std::string>& args, Duration limit,
                          const agentsession::Platform& p) {
  auto started = agentsession::StartInSessionSource(session, exe, args, p);
  if (!started.process) return started.error;
  auto st = started.process->WaitFor(limit);
  if (!st) {
    if (!IsTimeout(st.error())) return st.error();
    (void)started.process->Kill();
    (void)started.process->Wait();
    return Error("растеризация не завершилась");
  }
  if (st->code != 0) return Errorf("код {}", st->code);
  if (st->signal != 0) return Error(st->String());
  return {};
}

Error placeClipboardAsUser(std::uint32_t session, const std::vector<std::string>& paths,
                           const agentsession::Platform& p) {
  fs::path list;
  Error err = agentsession::RunAsSessionUser(
      session,
      [&]() -> Error {
        auto f = writeListFile(paths);
        if (!f) return f.error();
        list = *f;
        return {};
      },
      p);
  if (err) return err;
  auto exe = platform::ExecutablePath();
  if (!exe) {
    (void)RemoveFile(list);
    return exe.error();
  }
  if (Error run = runCommandInSession(session, *exe, {"-place-clipboard", list.string()},
                                      kUserCommandLimit, p)) {
    (void)RemoveFile(list);
    return run;
  }
  return {};
}

std::function<void()> startClipboardWatch(const Context& ctx, const Logger& log,
                                          std::uint32_t session,
                                          std::function<bool(std::string_view line)> note,
                                          ClipboardWatchOptions o) {
  // The running child; the stop function and the guard may end it from another thread.
  struct current {
    std::mutex mu;
    platform::Process* proc = nullptr;
    void kill() {
      std::lock_guard lk(mu);
      if (proc) (void)proc->Kill();
    }
  };
  auto cur = std::make_shared<current>();
  std::thread([ctx, log, session, note = std::move(note), o = std::move(o), cur] {
    while (!ctx.Done()) {
      auto exe = o.exe();
      if (!exe) {
        log.Info("clipboard watch", {{"err", exe.error()}});
        return;
      }
      auto started =
          agentsession::StartInSessionStdout(session, *exe, {"-clipboard-watch"}, o.platform);
      if (!started.process) {
        log.Info("clipboard watch", {{"err", started.error}});
        if (ctx.WaitFor(o.retry)) return;
        continue;
      }
      platform::ProcessPtr child = std::move(started.process);
      {
        std::lock_guard lk(cur->mu);
        cur->proc = child.get();
      }
      log.Info("clipboard watch started", {{"pid", static_cast<std::int64_t>(child->Pid())}});
      auto guard = AfterFunc(ctx, [cur] { cur->kill(); });
      auto out = child->Stdout();
      std::string pending;
      std::uint8_t buf[4096];
      bool ok = true;
      while (ok) {
        auto n = out->Read(buf);
        if (!n || *n == 0) break;
        pending.append(reinterpret_cast<const char*>(buf), *n);
        for (std::size_t nl; ok && (nl = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!line.empty()) ok = note(line);
        }
        // A line that never ends is no snapshot.
        if (pending.size() > (1u << 20)) ok = false;
      }
      guard();
      (void)out->Close();
      {
        std::lock_guard lk(cur->mu);
        (void)child->Kill();
        cur->proc = nullptr;
      }
      (void)child->Wait();
      if (ctx.WaitFor(o.restart)) return;
    }
  }).detach();
  return [cur] { cur->kill(); };
}

}  // namespace qel::agent2
