// Named mutexes (CreateMutex / OpenMutex) as single-instance markers.
//
// A named mutex exists while some process holds a handle to it. "Global\NAME" lives in the
// machine's namespace and "Local\NAME" (or a name without prefix) in the namespace of the caller's
// session; session 0 has no namespace of its own, so there Local names are the Global ones. Names
// are case-sensitive and hold no further backslash.
//
// On Linux a handle is a shared file lock (flock) on a file under the platform root
// (ROOT/.kernel/BaseNamedObjects, ROOT/.kernel/Sessions/<id>/BaseNamedObjects); the system drops
// the lock when the holding process ends, however it ends. The file name is the mutex name with
// every character but letters, digits, '-' and '_' escaped, so no name can reach outside that
// folder. The caller's session is its simulated Windows session (sessions.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel::platform {

class NamedMutex {
 public:
  NamedMutex();  // holds nothing
  ~NamedMutex();
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;

  // Creates the mutex, or opens it when another handle holds it; AlreadyExisted() then reports
  // true (ERROR_ALREADY_EXISTS).
  static Result<NamedMutex> Create(std::string_view name);
  static Result<NamedMutex> Create(std::string_view name, std::uint32_t session);
  // Opens an existing mutex; fails with ErrMutexNotFound when no handle holds it.
  static Result<NamedMutex> Open(std::string_view name);
  static Result<NamedMutex> Open(std::string_view name, std::uint32_t session);

  bool IsOpen() const;
  bool AlreadyExisted() const;
  const std::string& Name() const;
  // Releases the handle (also done by the destructor).
  void Close();

 private:
  struct Impl;
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when the mutex can be opened (some handle holds it).
bool NamedMutexExists(std::string_view name);

// "The system cannot find the file specified.": no handle holds the mutex.
extern const Error& ErrMutexNotFound;

}  // namespace qel::platform
