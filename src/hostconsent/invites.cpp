#include "hostconsent/invites.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/folderhandle.h"

namespace qel::hostconsent {

namespace {

constexpr auto kMarkerLife = std::chrono::hours(24);

bool plainInviteID(std::string_view id) {
  if (id.empty() || id.find_first_of("\\/:") != std::string_view::npos) return false;
  return id.find_first_not_of('.') != std::string_view::npos;
}

}  // namespace

bool ClaimInvitePrompt(const std::filesystem::path& config_dir, std::string_view invite_id,
                       WallTime now) {
  std::string_view id = TrimSpaceASCII(invite_id);
  if (!plainInviteID(id)) return false;
  std::string name = std::string(id) + ".claimed";
  if (!platform::IsPlainName(name)) return false;
  auto cfg = platform::FolderHandle::Open(config_dir);
  if (!cfg) return false;
  auto ui = cfg->MakeSub("ui", 0755);
  if (!ui) return false;
  auto dir = ui->MakeSub("claimed-invites", 0755);
  if (!dir) return false;
  const std::string stamp = FormatRFC3339(now, LocalUtcOffset(now));
  if (!dir->CreateNew(name, stamp, 0644)) return true;
  auto st = dir->Stat(name);
  if (!st || now - st->modified <= kMarkerLife) return false;
  (void)dir->Remove(name);
  return !dir->CreateNew(name, stamp, 0644);
}

void UnclaimInvitePrompt(const std::filesystem::path& config_dir, std::string_view invite_id) {
  std::string_view id = TrimSpaceASCII(invite_id);
  if (!plainInviteID(id)) return;
  std::string name = std::string(id) + ".claimed";
  if (!platform::IsPlainName(name)) return;
  auto cfg = platform::FolderHandle::Open(config_dir);
  if (!cfg) return;
  auto ui = cfg->Sub("ui");
  if (!ui) return;
  auto dir = ui->Sub("claimed-invites");
  if (!dir) return;
  (void)dir->Remove(name);
}

}  // namespace qel::hostconsent
