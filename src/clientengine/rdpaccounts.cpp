#include "clientengine/rdpaccounts.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "clientengine/routes.h"
#include "rdpvault/rdpvault.h"

namespace qel::clientengine {

namespace {

using ojson = nlohmann::ordered_json;
using Reply = std::pair<int, std::string>;

constexpr std::string_view kSignInFirst = "сначала войдите";
constexpr std::string_view kBadRequest = "не разобрать запрос";
constexpr std::string_view kNotFound = "учётка не найдена";
constexpr std::string_view kTaken = "такой пользователь уже сохранён";
constexpr std::string_view kNoSeal = "не сохранить пароль";
constexpr std::string_view kBadCode = "код восстановления не подошёл";
constexpr std::size_t kUserMax = 128;
constexpr std::size_t kPerDevice = 20;

Reply failure(int status, std::string_view text, const std::string& code = {}) {
  ojson body{{"error", text}};
  if (!code.empty()) body["recovery_code"] = code;
  return {status, DumpJson(body)};
}

Reply answer(const ojson& body) {
  return {200, DumpJson(body)};
}

Reply vaultFailure(const Error& err) {
  return failure(err.SameAs(ErrVaultLocked()) ? 409 : 502, err.Message());
}

// Secret bytes and texts of one operation, wiped when it ends.
struct wipedBytes {
  Bytes b;
  wipedBytes() = default;
  explicit wipedBytes(Bytes v) : b(std::move(v)) {}
  wipedBytes(const wipedBytes&) = delete;
  wipedBytes(wipedBytes&& o) noexcept : b(std::move(o.b)) { o.b.clear(); }
  wipedBytes& operator=(wipedBytes&& o) noexcept {
    rdpvault::Wipe(b);
    b = std::move(o.b);
    return *this;
  }
  ~wipedBytes() { rdpvault::Wipe(b); }
};
struct wipedText {
  std::string s;
  ~wipedText() { rdpvault::Wipe(s); }
};

std::string trim(std::string_view s) {
  return std::string(TrimSpaceText(s));
}

bool sameUser(std::string_view a, std::string_view b) {
  return EqualFoldText(a, b);
}

bool validRDPUser(std::string_view user) {
  if (user.empty() || user.find_first_of("\r\n") != std::string_view::npos) return false;
  return CutCodePoints(user, kUserMax).size() == user.size();
}

Result<std::shared_ptr<api::Client>> vaultClient(Engine& e) {
  auto c = e.SnapshotClient();
  if (!c) return Unexpected(Error(std::string(kSignInFirst)));
  return c;
}

// A control-server write, repeated once with the client of a re-login after an authorisation
// error.
Error writeWithRelogin(Engine& e, const std::shared_ptr<api::Client>& c,
                       const std::function<Error(const api::Client&)>& call) {
  Error err = call(*c);
  if (!err || !api::IsAuthError(err)) return err;
  auto fresh = e.Relogin();
  if (!fresh) return fresh.error();
  return call(**fresh);
}

// The server's vault record; none when it holds no vault.
Result<std::optional<api::RDPVaultRecord>> fetchVault(Engine& e) {
  auto c = vaultClient(e);
  if (!c) return Unexpected(c.error());
  auto rec = e.WithRelogin(*c, [](api::Client& cl) { return cl.GetRDPVault(); });
  if (!rec) return Unexpected(rec.error());
  if (rec->password_wrap.empty() && rec->recovery_wrap.empty() && rec->credentials.empty()) {
    return std::optional<api::RDPVaultRecord>();
  }
  return std::optional(std::move(*rec));
}

struct readKey {
  wipedBytes key;  // empty: no vault (or locked)
  bool locked = false;
};

// The vault key: the cached one, else the password wrap opened with the login password.
Result<readKey> vaultKeyForRead(Engine& e) {
  std::uint64_t gen = e.VaultGeneration();
  readKey out;
  out.key = wipedBytes(e.CachedVaultKey());
  if (!out.key.b.empty()) return out;
  wipedText pw{e.Login().password};
  if (!pw.s.empty()) {
    auto rec = fetchVault(e);
    if (!rec) return Unexpected(rec.error());
    if (!*rec || (*rec)->password_wrap.empty()) return out;
    auto key = rdpvault::UnwrapKey((*rec)->password_wrap, pw.s);
    if (!key) {
      out.locked = true;
      return out;
    }
    out.key = wipedBytes(std::move(*key));
    if (e.StoreVaultKey(out.key.b, gen)) return out;
  }
  return Unexpected(Error(std::string(kSignInFirst)));
}

struct madeWraps {
  std::string password, recovery;
};

Result<madeWraps> wrapBoth(ByteView key, std::string_view password, std::string_view code) {
  auto pw = rdpvault::WrapKey(key, password);
  if (!pw) return Unexpected(pw.error());
  auto rc = rdpvault::WrapKey(key, rdpvault::NormalizeRecovery(code));
  if (!rc) return Unexpected(rc.error());
  return madeWraps{std::move(*pw), std::move(*rc)};
}

// A new recovery code with both wraps of key stored on the server. A failed write is an error:
// the code of a wrap the server does not hold is never handed out.
Result<std::string> putNewWraps(Engine& e, ByteView key, std::string_view password) {
  auto code = rdpvault::NewRecoveryCode();
  if (!code) return Unexpected(code.error());
  auto wraps = wrapBoth(key, password, *code);
  if (!wraps) return Unexpected(wraps.error());
  auto c = vaultClient(e);
  if (!c) return Unexpected(c.error());
  if (Error err = writeWithRelogin(e, *c, [&](const api::Client& cl) {
        return cl.PutRDPVault(wraps->password, wraps->recovery);
      })) {
    return Unexpected(err);
  }
  return *code;
}

struct ensured {
  wipedBytes key;
  std::string code;  // set when this call made the vault
};

// The vault key for an operation that writes: made (with its wraps stored) when there is no vault.
Result<ensured> ensureVaultKey(Engine& e) {
  auto r = vaultKeyForRead(e);
  if (!r) return Unexpected(r.error());
  if (r->locked) return Unexpected(ErrVaultLocked());
  ensured out;
  if (!r->key.b.empty()) {
    out.key = std::move(r->key);
    return out;
  }
  wipedText pw{e.Login().password};
  if (pw.s.empty()) return Unexpected(Error(std::string(kSignInFirst)));
  auto key = rdpvault::NewKey();
  if (!key) return Unexpected(key.error());
  out.key = wipedBytes(std::move(*key));
  auto code = putNewWraps(e, out.key.b, pw.s);
  if (!code) return Unexpected(code.error());
  if (!e.StoreVaultKey(out.key.b, e.VaultGeneration())) {
    return Unexpected(Error(std::string(kSignInFirst)));
  }
  out.code = std::move(*code);
  return out;
}

// Writes the wraps again when the server holds no password wrap; the new code when it did.
Result<std::string> persistVaultIfMissing(Engine& e, ByteView key) {
  auto rec = fetchVault(e);
  if (!rec) return Unexpected(rec.error());
  if (*rec && !(*rec)->password_wrap.empty()) return std::string();
  wipedText pw{e.Login().password};
  if (pw.s.empty()) return Unexpected(Error(std::string(kSignInFirst)));
  if (key.size() != rdpvault::kKeySize) {
    e.ClearVaultKey();
    return Unexpected(Error("не открыть хранилище, войдите снова"));
  }
  return putNewWraps(e, key, pw.s);
}

const api::RDPVaultCredential* findCred(const std::optional<api::RDPVaultRecord>& rec,
                                        std::string_view id) {
  if (!rec) return nullptr;
  for (const auto& c : rec->credentials) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Whether another login of the device opens to the same user name (case ignored).
bool usernameTaken(const api::RDPVaultRecord& rec, ByteView key, std::string_view device,
                   std::string_view user, std::string_view except_id) {
  for (const auto& c : rec.credentials) {
    if (c.device_id != device || (!except_id.empty() && c.id == except_id)) continue;
    auto l = rdpvault::Open(key, c.device_id, c.id, c.blob);
    if (!l) continue;
    rdpvault::Wipe(l->password);
    if (sameUser(l->user, user)) return true;
  }
  return false;
}

}  // namespace

const Error& ErrVaultLocked() {
  static const Error err("сохранённые пароли не открываются этим паролем входа");
  return err;
}

Reply ListRDPAccounts(Engine& e, const httpserver::Request& r) {
  std::lock_guard op(e.VaultOp());
  std::string device = trim(r.QueryValue("device_id"));
  if (device.empty()) return failure(400, "нужен компьютер");
  auto k = vaultKeyForRead(e);
  if (!k) return failure(502, k.error().Message());
  if (k->locked || k->key.b.empty()) {
    return answer(ojson{{"locked", k->locked}, {"accounts", ojson::array()}});
  }
  auto rec = fetchVault(e);
  if (!rec) return failure(502, rec.error().Message());
  ojson accounts = ojson::array();
  if (*rec) {
    for (const auto& c : (*rec)->credentials) {
      if (c.device_id != device) continue;
      auto l = rdpvault::Open(k->key.b, c.device_id, c.id, c.blob);
      if (!l) continue;
      rdpvault::Wipe(l->password);
      if (l->user.empty()) continue;
      accounts.push_back(ojson{{"id", c.id}, {"username", l->user}, {"last_used", c.last_used}});
    }
  }
  return answer(ojson{{"locked", false}, {"accounts", accounts}});
}

Reply AddRDPAccount(Engine& e, const httpserver::Request& r) {
  std::lock_guard op(e.VaultOp());
  std::string device, user;
  wipedText password;
  if (!DecodeTexts(r.body,
                   {{"device_id", &device}, {"username", &user}, {"password", &password.s}})) {
    return failure(400, kBadRequest);
  }
  device = trim(device);
  user = trim(user);
  if (device.empty() || !validRDPUser(user) || password.s.empty()) {
    return failure(400, "нужны компьютер, имя и пароль");
  }
  auto k = ensureVaultKey(e);
  if (!k) return vaultFailure(k.error());
  // From here on a failure still shows the code of a vault this request made.
  std::string code = k->code;
  auto fail = [&](int status, std::string_view text) { return failure(status, text, code); };
  auto rewritten = persistVaultIfMissing(e, k->key.b);
  if (!rewritten) {
    return failure(rewritten.error().SameAs(ErrVaultLocked()) ? 409 : 502,
                   rewritten.error().Message(), code);
  }
  // The server now holds the wraps of the newest code.
  if (!rewritten->empty()) code = *rewritten;
  auto rec = fetchVault(e);
  if (!rec) return fail(502, rec.error().Message());
  if (*rec) {
    std::size_t n = 0;
    for (const auto& c : (*rec)->credentials) n += c.device_id == device;
    if (n >= kPerDevice) return fail(409, "слишком много сохранённых входов");
    if (usernameTaken(**rec, k->key.b, device, user, "")) return fail(409, kTaken);
  }
  auto client = vaultClient(e);
  if (!client) return fail(502, client.error().Message());
  auto pending = rdpvault::Seal(k->key.b, device, "pending", user, password.s);
  if (!pending) return fail(500, kNoSeal);
  auto id = e.WithRelogin(*client,
                          [&](api::Client& c) { return c.CreateRDPCredential(device, *pending); });
  if (!id) return fail(502, id.error().Message());
  auto blob = rdpvault::Seal(k->key.b, device, *id, user, password.s);
  Error put = blob ? writeWithRelogin(
                         e, *client,
                         [&](const api::Client& c) { return c.UpdateRDPCredential(*id, *blob); })
                   : Error();
  if (!blob || put) {
    // A login that does not open under its id is not left behind (it would count toward the
    // device's limit unseen): deleted through the engine's current client, which a re-login above
    // may have replaced, and signed in again once when its token is refused.
    auto now = e.SnapshotClient();
    (void)writeWithRelogin(e, now ? now : *client,
                           [&](const api::Client& c) { return c.DeleteRDPCredential(*id); });
    return blob ? fail(502, put.Message()) : fail(500, kNoSeal);
  }
  ojson out{{"id", *id}};
  if (!code.empty()) out["recovery_code"] = code;
  return answer(out);
}

Reply EditRDPAccount(Engine& e, const httpserver::Request& r, const std::string& raw_id) {
  std::lock_guard op(e.VaultOp());
  std::string id = trim(raw_id), user;
  wipedText password;
  if (!DecodeTexts(r.body, {{"username", &user}, {"password", &password.s}}) || id.empty()) {
    return failure(400, kBadRequest);
  }
  user = trim(user);
  if (!validRDPUser(user)) return failure(400, "нужно имя пользователя");
  auto k = vaultKeyForRead(e);
  if (!k) return failure(502, k.error().Message());
  if (k->locked || k->key.b.empty()) return failure(409, ErrVaultLocked().Message());
  auto rec = fetchVault(e);
  if (!rec) return failure(502, rec.error().Message());
  const api::RDPVaultCredential* cred = findCred(*rec, id);
  if (!cred) return failure(404, kNotFound);
  auto old = rdpvault::Open(k->key.b, cred->device_id, cred->id, cred->blob);
  if (!old) return failure(409, "сохранённые пароли не открываются");
  wipedText oldPassword{std::move(old->password)};
  const std::string& keep = password.s.empty() ? oldPassword.s : password.s;
  if (usernameTaken(**rec, k->key.b, cred->device_id, user, cred->id)) return failure(409, kTaken);
  auto blob = rdpvault::Seal(k->key.b, cred->device_id, cred->id, user, keep);
  if (!blob) return failure(500, kNoSeal);
  auto client = vaultClient(e);
  if (!client) return failure(502, client.error().Message());
  if (Error err = writeWithRelogin(
          e, *client, [&](const api::Client& c) { return c.UpdateRDPCredential(id, *blob); })) {
    return failure(502, err.Message());
  }
  return answer(ojson{{"status", "ok"}});
}

Reply DeleteRDPAccount(Engine& e, const std::string& raw_id) {
  std::lock_guard op(e.VaultOp());
  std::string id = trim(raw_id);
  if (id.empty()) return failure(400, "нужна учётка");
  auto client = vaultClient(e);
  if (!client) return failure(502, client.error().Message());
  // A refusal is reported, except 404: what the server does not hold is deleted already.
  if (Error err = writeWithRelogin(e, *client,
                                   [&](const api::Client& c) { return c.DeleteRDPCredential(id); });
      err && api::RefusedStatus(err) != 404) {
    return failure(502, err.Message());
  }
  return answer(ojson{{"status", "ok"}});
}

Reply RecoverRDPVault(Engine& e, const httpserver::Request& r) {
  std::lock_guard op(e.VaultOp());
  std::string code;
  if (!DecodeTexts(r.body, {{"recovery_code", &code}})) return failure(400, kBadRequest);
  if (!rdpvault::RecoveryOK(code)) return failure(400, kBadCode);
  wipedText pw{e.Login().password};
  if (pw.s.empty()) return failure(401, kSignInFirst);
  auto rec = fetchVault(e);
  if (!rec) return failure(502, rec.error().Message());
  if (!*rec || (*rec)->recovery_wrap.empty()) return failure(404, "сохранённых паролей ещё нет");
  auto unwrapped = rdpvault::UnwrapKey((*rec)->recovery_wrap, rdpvault::NormalizeRecovery(code));
  if (!unwrapped) return failure(400, kBadCode);
  wipedBytes key(std::move(*unwrapped));
  auto wrap = rdpvault::WrapKey(key.b, pw.s);
  if (!wrap) return failure(500, "не обновить ключ");
  auto client = vaultClient(e);
  if (!client) return failure(502, client.error().Message());
  // An empty recovery wrap keeps the stored one: the code stays the same.
  if (Error err = writeWithRelogin(
          e, *client, [&](const api::Client& c) { return c.PutRDPVault(*wrap, ""); })) {
    return failure(502, err.Message());
  }
  if (!e.StoreVaultKey(key.b, e.VaultGeneration())) return failure(401, kSignInFirst);
  return answer(ojson{{"status", "ok"}});
}

Result<RDPLogin> RDPSecret(Engine& e, const std::string& device_id, const std::string& account_id) {
  std::lock_guard op(e.VaultOp());
  auto k = vaultKeyForRead(e);
  if (!k) return Unexpected(k.error());
  if (k->locked || k->key.b.empty()) return Unexpected(ErrVaultLocked());
  auto rec = fetchVault(e);
  if (!rec) return Unexpected(rec.error());
  const api::RDPVaultCredential* cred = findCred(*rec, account_id);
  if (!cred || cred->device_id != device_id) return Unexpected(Error(std::string(kNotFound)));
  auto l = rdpvault::Open(k->key.b, cred->device_id, cred->id, cred->blob);
  if (!l) return Unexpected(ErrVaultLocked());
  if (auto c = e.SnapshotClient()) (void)c->TouchRDPCredential(cred->id);
  return RDPLogin{std::move(l->user), std::move(l->password)};
}

}  // namespace qel::clientengine
