#include "platform/fake/fake_desktops.h"

namespace qel::platform {

DesktopHandle FakeDesktops::Add(std::string name) {
  DesktopHandle h = next_++;
  names_[h] = std::move(name);
  open.insert(h);
  ++opened;
  return h;
}

Result<DesktopHandle> FakeDesktops::OpenInputDesktop(std::uint32_t access) {
  std::lock_guard lk(mu);
  input_access.push_back(access);
  if (!input_opens) return Unexpected(Error("OpenInputDesktop: access is denied (5)"));
  return Add(input_name);
}

Result<DesktopHandle> FakeDesktops::OpenDesktop(std::string_view name, std::uint32_t) {
  std::lock_guard lk(mu);
  if (!openable.contains(std::string(name))) {
    return Unexpected(Errorf("OpenDesktopW({}): access is denied (5)", name));
  }
  return Add(std::string(name));
}

void FakeDesktops::CloseDesktop(DesktopHandle desktop) {
  std::lock_guard lk(mu);
  if (open.erase(desktop)) ++closed;
}

DesktopHandle FakeDesktops::ThreadDesktop() {
  std::lock_guard lk(mu);
  return thread_name ? kThreadDesktop : 0;
}

std::uint32_t FakeDesktops::SetThreadDesktop(DesktopHandle desktop) {
  std::lock_guard lk(mu);
  ++set_thread_calls;
  if (set_thread_result != 0) return set_thread_result;
  auto it = names_.find(desktop);
  if (it == names_.end()) return 6;  // ERROR_INVALID_HANDLE
  thread_name = it->second;
  return 0;
}

std::optional<std::string> FakeDesktops::DesktopName(DesktopHandle desktop) {
  std::lock_guard lk(mu);
  if (desktop == kThreadDesktop) return thread_name;
  auto it = names_.find(desktop);
  if (it == names_.end() || !open.contains(desktop)) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> FakeDesktops::SessionConnectState() {
  std::lock_guard lk(mu);
  return connect_state;
}

std::optional<std::uint32_t> FakeDesktops::ProcessSessionId() {
  std::lock_guard lk(mu);
  return session_id;
}

std::string FakeDesktops::AclKey(std::uint32_t session, std::string_view station,
                                 std::string_view desktop) {
  return std::to_string(session) + "/" + std::string(station) + "/" + std::string(desktop);
}

Result<std::vector<DesktopAccessEntry>> FakeDesktops::DesktopAccess(std::uint32_t session,
                                                                    std::string_view station,
                                                                    std::string_view desktop) {
  std::lock_guard lk(mu);
  auto it = acls.find(AclKey(session, station, desktop));
  if (it == acls.end()) return Unexpected(Error("The system cannot find the file specified."));
  return it->second;
}

Error FakeDesktops::SetDesktopAccess(std::uint32_t session, std::string_view station,
                                     std::string_view desktop,
                                     const std::vector<DesktopAccessEntry>& entries) {
  std::lock_guard lk(mu);
  auto it = acls.find(AclKey(session, station, desktop));
  if (it == acls.end()) return Error("The system cannot find the file specified.");
  if (acl_write_error) return acl_write_error;
  ++acl_writes;
  it->second = entries;
  return {};
}

Error FakeSecureAttention::Load() {
  std::lock_guard lk(mu);
  return load_error;
}

Error FakeSecureAttention::SendSAS(bool as_user) {
  std::lock_guard lk(mu);
  sent.push_back(as_user);
  auto it = send_error.find(as_user);
  return it == send_error.end() ? Error() : it->second;
}

}  // namespace qel::platform
