// Named shared memory (file mappings) and named events, shared between processes of one user.
// As on Windows, "Global\NAME" lives in the machine's namespace and "Local\NAME" (or a name
// without prefix) in that of the caller's session (sessions.h); in session 0 Local is Global.
//
// Windows: CreateFileMapping / OpenFileMapping backed by the paging file, MapViewOfFile, and
// CreateEvent / OpenEvent. Linux: POSIX shared memory (shm_open, mmap) and, for events, a small
// shared-memory word driven by futex. A name such as "Local\QEL_View_12_1" is kept whole; its
// characters other than letters, digits, "_", "-" and "." are escaped to form the POSIX name,
// which also carries a hash of the platform root (knownfolders.h): processes under one root
// share their objects, those under separate roots never meet.
//
// Objects are created with access for the current user only. Opening or re-creating an object
// that exists already is refused unless it belongs to the current user and grants nobody else
// access, so another user cannot plant an object under an expected name.
//
// Lifetime as on Windows: an object lives while any handle to it is open, in any process; the
// last handle to close removes its name (every handle holds a shared lock on the object, and the
// closer that gets it exclusively is the last). A Create that finds the object still held opens
// it (a new writer takes over what a reader holds). A process that ends gives up its handles (at
// exit, or RemoveCreatedSharedObjects before an exit that skips it) and removes the names that
// nobody else holds; those of a creator that was killed are removed by the first creation of a
// later process under the same root, which checks that the creator no longer runs, that each
// name is still the object it made and that no process holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qel::platform {

extern const Error& ErrSharedNotFound;  // "shm: not found"
extern const Error& ErrSharedForeign;   // "shm: object owned by another user or shared"

class SharedMemory {
 public:
  // Creates the named section of size bytes, read-write, or opens it when it exists already
  // (it then grows to size when smaller).
  static Result<std::unique_ptr<SharedMemory>> Create(std::string_view name, std::size_t size);
  // Opens an existing section and maps all of it.
  static Result<std::unique_ptr<SharedMemory>> Open(std::string_view name, bool read_only);

  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  const std::string& Name() const { return name_; }
  // Whether this handle created the section (rather than opening one that was held).
  bool Created() const { return owner_; }

 private:
  SharedMemory() = default;
  std::string name_;
  std::string posix_name_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;  // kept open with a shared lock while the handle lives
  bool owner_ = false;
};

class NamedEvent {
 public:
  // Creates the named event (manual reset: stays set until Reset; else one waiter takes it),
  // or opens it when it exists.
  static Result<std::unique_ptr<NamedEvent>> Create(std::string_view name, bool manual_reset,
                                                    bool initially_set);
  static Result<std::unique_ptr<NamedEvent>> Open(std::string_view name);

  ~NamedEvent();
  void Set();
  void Reset();
  // True when the event was set within the timeout (an auto-reset event is then cleared).
  bool Wait(Duration timeout);

 private:
  NamedEvent() = default;
  std::unique_ptr<SharedMemory> mem_;
};

// Gives up every handle of this process and removes the names that no other process holds
// (mappings stay valid): for a program about to end without running its exit handlers.
void RemoveCreatedSharedObjects();

// Removes the sections under the current root whose creators no longer run, as closing a
// process's last handles does on Windows: for a process whose child it has just ended.
void RemoveSharedObjectsOfEndedProcesses();

// The start of every POSIX object name under a platform root ("/qel.<hash>.").
std::string PosixSharedPrefix(const std::filesystem::path& root);

// The POSIX object name that stands for a Windows object name under the current platform root,
// in the caller's session or in the given one.
std::string PosixSharedName(std::string_view name);
std::string PosixSharedName(std::string_view name, std::uint32_t session);

}  // namespace qel::platform
