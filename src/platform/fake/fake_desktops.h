// Scriptable desktops and secure attention sequence for tests: the input desktop's name and
// whether it opens, the calling thread's desktop, what SetThreadDesktop answers, the session's
// connect state, and the results of loading and calling SendSAS; open handles are counted so a
// test sees which ones were closed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktops.h"

namespace qel::platform {

class FakeDesktops final : public Desktops {
 public:
  // Scripting; guarded by mu.
  std::mutex mu;
  std::string input_name = "Default";  // the input desktop ("" reads as a nameless desktop)
  bool input_opens = true;             // OpenInputDesktop succeeds
  std::set<std::string> openable = {"Default"};  // names OpenDesktop opens (exact)
  // The desktop the calling thread is on: its name, or nullopt for none. Every thread of the
  // test shares it.
  std::optional<std::string> thread_name = "Default";
  std::uint32_t set_thread_result = 0;  // what SetThreadDesktop answers
  std::optional<std::uint32_t> connect_state = kWTSActive;
  std::optional<std::uint32_t> session_id = 1;
  // DACLs by "session/station/desktop" (station and desktop as given); a desktop not listed
  // does not exist (error 2). acl_write_error makes SetDesktopAccess fail.
  std::map<std::string, std::vector<DesktopAccessEntry>> acls;
  Error acl_write_error;
  static std::string AclKey(std::uint32_t session, std::string_view station,
                            std::string_view desktop);
  int acl_writes = 0;

  // Observations.
  std::set<DesktopHandle> open;  // handles opened and not closed
  int opened = 0, closed = 0, set_thread_calls = 0;
  std::vector<std::uint32_t> input_access;  // access mask of each OpenInputDesktop

  Result<DesktopHandle> OpenInputDesktop(std::uint32_t access) override;
  Result<DesktopHandle> OpenDesktop(std::string_view name, std::uint32_t access) override;
  void CloseDesktop(DesktopHandle desktop) override;
  DesktopHandle ThreadDesktop() override;
  std::uint32_t SetThreadDesktop(DesktopHandle desktop) override;
  std::optional<std::string> DesktopName(DesktopHandle desktop) override;
  std::optional<std::uint32_t> SessionConnectState() override;
  std::optional<std::uint32_t> ProcessSessionId() override;
  Result<std::vector<DesktopAccessEntry>> DesktopAccess(std::uint32_t session,
                                                        std::string_view station,
                                                        std::string_view desktop) override;
  Error SetDesktopAccess(std::uint32_t session, std::string_view station, std::string_view desktop,
                         const std::vector<DesktopAccessEntry>& entries) override;

 private:
  DesktopHandle Add(std::string name);
  static constexpr DesktopHandle kThreadDesktop = 1;
  DesktopHandle next_ = 0x100;
  std::map<DesktopHandle, std::string> names_;
};

class FakeSecureAttention final : public SecureAttention {
 public:
  std::mutex mu;
  Error load_error;                  // Load fails with it
  std::map<bool, Error> send_error;  // SendSAS(as_user) fails with it
  std::vector<bool> sent;            // as_user of every SendSAS call

  Error Load() override;
  Error SendSAS(bool as_user) override;
};

}  // namespace qel::platform
