#include "platform/qt/qtwindow.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/qt/module/qtwindow_module.h"

// The module's bytes, placed in the program's read-only data at build time (qtwindow_embed.S):
// pages nobody reads stay on disk.
extern "C" const std::uint8_t qel_qtwindow_module_begin[];
extern "C" const std::uint8_t qel_qtwindow_module_end[];

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace qel::platform::qt {
namespace {

// The window system when the module does not load: as without a display, and the reason.
class Unavailable final : public WindowSystem {
 public:
  explicit Unavailable(Error why) : why_(std::move(why)) {}
  Result<std::shared_ptr<Window>> NewWindow(const WindowSpec&) override { return Unexpected(why_); }
  Rect OuterRect(int width, int height) override { return Rect{0, 0, width, height}; }
  Rect WorkArea() override { return {}; }
  Rect PrimaryScreen() override { return {}; }
  void RunLoop() override {}
  void PostQuit() override {}
  void Alert(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "%s\n%s: %s\n", why_.Message().c_str(), title.c_str(), text.c_str());
  }

 private:
  Error why_;
};

Error errnoError(const char* what) {
  return Error(std::string("window: the window module: ") + what + ": " + std::strerror(errno));
}

// An anonymous memory file holding the image, sealed against change; -1 and err on failure.
int memoryFile(ByteView image, Error& err) {
  // Kernels that make memory files non-executable by default are asked for an executable one;
  // older kernels do not know the flag.
  int fd = ::memfd_create("qel-qtwindow", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("qel-qtwindow", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    err = errnoError("memfd_create");
    return -1;
  }
  for (std::size_t done = 0; done < image.size();) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errnoError("write");
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    err = errnoError("seal");
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<std::shared_ptr<WindowSystem>> load(ByteView image) {
  if (image.empty()) return Unexpected(Error("window: the window module is not in the program"));
  Error err;
  int fd = memoryFile(image, err);
  if (fd < 0) return Unexpected(err);
  // The module is never unloaded: Qt's objects and the window system live until the exit. The
  // file stays open with it, since the loader knows a loaded object by its path: a later file
  // under the same number would be taken for this one.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    ::close(fd);
    const char* why = ::dlerror();
    return Unexpected(Error(std::string("window: the window module does not load: ") +
                            (why ? why : "unknown error")));
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(h, kWindowModuleEntry));
  WindowSystem* ws = entry ? entry(kWindowModuleABI) : nullptr;
  if (!ws) return Unexpected(Error("window: the window module is not this program's"));
  return std::shared_ptr<WindowSystem>(ws);
}

}  // namespace

std::shared_ptr<WindowSystem> LoadWindowSystem(ByteView module) {
  auto ws = load(module);
  if (!ws) return std::make_shared<Unavailable>(ws.error());
  return *ws;
}

std::shared_ptr<WindowSystem> NewWindowSystem() {
  static const std::shared_ptr<WindowSystem> ws = LoadWindowSystem(
      ByteView(qel_qtwindow_module_begin,
               static_cast<std::size_t>(qel_qtwindow_module_end - qel_qtwindow_module_begin)));
  return ws;
}

}  // namespace qel::platform::qt
