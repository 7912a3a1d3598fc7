#include "screen/print/redirect.h"

namespace qel::screen {

struct PrintHost::sink {
  std::mutex mu;  // held while a page goes out, so a released lease gets no more writes
  bool alive = true;
  PrintWriteFunc write;
};

class PrintHost::lease final : public PrintLease {
 public:
  lease(PrintHost* host, int id) : host_(host), id_(id) {}
  ~lease() override { Release(); }
  void Release() override {
    if (host_) std::exchange(host_, nullptr)->release(id_);
  }

 private:
  PrintHost* host_;
  int id_;
};

namespace {

PrintJobsOptions jobsOptions(const PrintHostOptions& o, const Logger& log) {
  PrintJobsOptions j;
  j.root = o.root;
  j.session = o.session;
  j.user = o.user ? *o.user : platform::CurrentUserID();
  j.clock = o.clock;
  j.log = log;
  j.user_command = o.user_command;
  return j;
}

PrintHostOptions completed(PrintHostOptions o) {
  if (o.root.empty()) o.root = printJobRoot();
  if (!o.user) o.user = platform::CurrentUserID();
  return o;
}

}  // namespace

PrintHost::PrintHost(PrintHostOptions o)
    : o_(completed(std::move(o))),
      spooler_(o_.spooler ? o_.spooler : &platform::SystemSpooler()),
      log_(o_.log ? *o_.log : DefaultLogger()),
      jobs_([&] {
        auto j = jobsOptions(o_, log_);
        j.fanout = [this](const std::function<void(const PrintWriteFunc&)>& fn) {
          fanoutPrint(fn);
        };
        return j;
      }()) {}

PrintHost::~PrintHost() {
  if (stop_watch_) stop_watch_();
  if (watcher_.joinable()) watcher_.join();
}

QueueScope PrintHost::scope() const {
  return QueueScope{o_.root / sessionPortsFolder(o_.session), o_.user};
}

Error PrintHost::asUser(const std::function<Error()>& fn) {
  if (o_.as_user) return o_.as_user(fn);
  return fn();
}

std::size_t PrintHost::leases() {
  std::lock_guard lk(mu_);
  return sinks_.size();
}

Result<std::unique_ptr<PrintLease>> PrintHost::AcquirePrinterRedirect(
    const Context& ctx, const std::vector<RedirectPrinter>& printers, PrintWriteFunc write) {
  bool any;
  {
    std::lock_guard lk(mu_);
    any = !sinks_.empty();
  }
  if (!any) {
    PrintPipeOptions p{o_.root, o_.session, o_.clock, o_.response_wait, o_.response_poll};
    if (Error err = printPipeCall(ctx, p, "on", printers)) return Unexpected(err);
    std::lock_guard lk(mu_);
    via_pipe_ = true;
  }
  int id = 0;
  if (Error err = attachPrinterRedirect(printers, std::move(write), id)) return Unexpected(err);
  return std::unique_ptr<PrintLease>(std::make_unique<lease>(this, id));
}

Error PrintHost::attachPrinterRedirect(const std::vector<RedirectPrinter>& printers,
                                       PrintWriteFunc write, int& id) {
  std::lock_guard lk(mu_);
  const bool first = sinks_.empty();
  std::string queue;
  if (first && !via_pipe_) {
    auto q = PrintQueues(*spooler_, log_).installRedirectPrinters(printers, scope());
    if (!q) return q.error();
    queue = *q;
  } else if (first) {
    queue = defaultQueueName(printers);
  }
  if (first && !queue.empty()) {
    std::string prev;
    (void)asUser([&] {
      prev = PrintQueues(*spooler_, log_).swapDefaultPrinter(queue);
      return Error();
    });
    prev_ = prev;
    have_prev_ = !prev.empty();
  }
  id = ++next_id_;
  auto s = std::make_shared<sink>();
  s->write = std::move(write);
  sinks_[id] = std::move(s);
  if (!watching_ && o_.start_watcher) {
    watching_ = true;
    auto [wctx, cancel] = WithCancel(Context::Background());
    stop_watch_ = cancel;
    watcher_ = std::thread([this, wctx = wctx] { jobs_.Watch(wctx, o_.watch_every); });
  }
  return {};
}

void PrintHost::release(int id) {
  std::shared_ptr<sink> gone;
  bool via = false, have = false;
  std::string prev;
  bool last = false;
  {
    std::lock_guard lk(mu_);
    auto it = sinks_.find(id);
    if (it == sinks_.end()) return;
    gone = it->second;
    sinks_.erase(it);
    if (sinks_.empty()) {
      last = true;
      via = std::exchange(via_pipe_, false);
      prev = std::exchange(prev_, "");
      have = std::exchange(have_prev_, false);
    }
  }
  {
    std::lock_guard lk(gone->mu);
    gone->alive = false;
  }
  if (!last) return;
  if (via) {
    PrintPipeOptions p{o_.root, o_.session, o_.clock, o_.response_wait, o_.response_poll};
    (void)printPipeCall(Context::Background(), p, "off", {});
  } else {
    RemoveSessionPrinters();
  }
  if (have && !prev.empty()) {
    (void)asUser([&] {
      PrintQueues(*spooler_, log_).setDefaultPrinter(prev);
      return Error();
    });
  }
}

void PrintHost::RemoveSessionPrinters() {
  PrintQueues(*spooler_, log_).RemoveSessionPrinters(scope());
}

void PrintHost::fanoutPrint(const std::function<void(const PrintWriteFunc&)>& fn) {
  std::vector<std::shared_ptr<sink>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sinks_) all.push_back(s);
  }
  for (const auto& s : all) {
    std::lock_guard lk(s->mu);
    if (s->alive) fn(s->write);
  }
}

}  // namespace qel::screen
