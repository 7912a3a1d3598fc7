#include "screen/viewer/convert.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

using ojson = nlohmann::ordered_json;

BrowserMessage text(const ojson& j) {
  std::string s = DumpJson(j);
  return {BrowserMessage::Kind::kText, Bytes(s.begin(), s.end())};
}

BrowserMessage binary(std::uint8_t type, ByteView payload) {
  BrowserMessage m{BrowserMessage::Kind::kBinary, {}};
  m.data.reserve(payload.size() + 1);
  m.data.push_back(type);
  m.data.insert(m.data.end(), payload.begin(), payload.end());
  return m;
}

std::string str(ByteView b) {
  return std::string(AsString(b));
}

// The host's JSON object, or null when it does not read as one.
nlohmann::json hostObject(ByteView payload) {
  auto j = ParseJson(AsString(payload));
  if (!j || !j->is_object()) return nullptr;
  return std::move(*j);
}

// The value of key in the host's JSON, or an empty list.
ojson listField(ByteView payload, std::string_view key) {
  nlohmann::json obj = hostObject(payload);
  if (obj.is_null()) return ojson::array();
  const nlohmann::json* v = FindField(obj, key);
  if (!v || v->is_null()) return ojson::array();
  return ojson::parse(v->dump());
}

ojson reencoded(const Bytes& b) {
  auto j = ParseOrderedJson(AsString(b));
  return j ? *j : ojson::object();
}

ojson fileList(const std::vector<FileListEntry>& files) {
  ojson list = ojson::array();
  for (const FileListEntry& f : files) list.push_back({{"name", f.Name}, {"size", f.Size}});
  return list;
}

// One converter per kind of host message that takes more than a line.

BrowserMessage helloToBrowser(ByteView p, std::string_view shmPrefix) {
  ojson j = {{"type", "hello"},
             {"w", p.size() >= 4 ? GetU16(p, 0) : 0},
             {"h", p.size() >= 4 ? GetU16(p, 2) : 0}};
  if (!shmPrefix.empty()) j["shm_prefix"] = shmPrefix;
  return text(j);
}

BrowserMessage monitorsToBrowser(ByteView p) {
  ojson list = ojson::array();
  for (const DisplayInfo& d : DecodeMonitors(p))
    list.push_back({{"index", d.Index},
                    {"x", d.X},
                    {"y", d.Y},
                    {"w", d.Width},
                    {"h", d.Height},
                    {"dpi", d.DPI},
                    {"primary", d.Primary},
                    {"selected", d.Selected}});
  return text({{"type", "monitors"}, {"displays", list}});
}

BrowserMessage fileMetaToBrowser(ByteView p) {
  std::uint8_t dir = 0;
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  std::string name;
  if (p.size() > 14) {
    dir = p[0];
    id = GetU32(p, 1);
    size = GetU64(p, 5);
    std::size_t n = GetU16(p, 13);
    if (15 + n <= p.size()) name = str(p.subspan(15, n));
  }
  return text(
      {{"type", "file_meta"}, {"direction", dir}, {"id", id}, {"size", size}, {"name", name}});
}

BrowserMessage fileChunkToBrowser(ByteView p) {
  if (p.size() < 12)
    return text({{"type", "file_chunk"}, {"id", 0}, {"offset", 0}, {"data", nullptr}});
  return text({{"type", "file_chunk"},
               {"id", GetU32(p, 0)},
               {"offset", GetU64(p, 4)},
               {"data", Base64Encode(p.subspan(12))}});
}

BrowserMessage fileAckToBrowser(ByteView p) {
  if (p.size() < 7)
    return text({{"type", "file_ack"}, {"id", 0}, {"status", 4}, {"reason", "short ack"}});
  std::size_t n = GetU16(p, 5);
  std::string reason = 7 + n <= p.size() ? str(p.subspan(7, n)) : "";
  return text({{"type", "file_ack"}, {"id", GetU32(p, 0)}, {"status", p[4]}, {"reason", reason}});
}

BrowserMessage policyToBrowser(ByteView p) {
  PolicyPayload pol = DecodePolicy(p);
  return text({{"type", "policy"},
               {"file_transfer", pol.Mode},
               {"max_file_bytes", pol.MaxBytes},
               {"allowed_extensions", pol.Extensions}});
}

BrowserMessage hostStatusToBrowser(ByteView p) {
  HostStatus hs = DecodeHostStatus(p);
  return text(
      {{"type", "host_status"}, {"state", hs.State}, {"desktop", hs.Desktop}, {"hint", hs.Hint}});
}

BrowserMessage frameV2ToBrowser(ByteView p) {
  FrameV2 f = DecodeFrameV2(p);
  return {BrowserMessage::Kind::kBinary, EncodeBrowserFrameV2(f.sample, f.meta)};
}

BrowserMessage cursorToBrowser(ByteView p) {
  CursorMessage c = DecodeCursorMessage(p);
  ojson j = {{"type", "cursor"}, {"kind", c.Kind}, {"css", c.CSS}};
  if (!c.PNG.empty()) {
    j["png"] = c.PNG;
    j["hot_x"] = c.HotX;
    j["hot_y"] = c.HotY;
  }
  return text(j);
}

BrowserMessage pictureToBrowser(ByteView p) {
  std::string id;
  nlohmann::json obj = hostObject(p);
  if (const nlohmann::json* v = obj.is_null() ? nullptr : FindField(obj, "id"); v && v->is_string())
    id = v->get<std::string>();
  return text({{"type", "picture"}, {"id", id}});
}

BrowserMessage fileOfferToBrowser(ByteView p) {
  if (p.size() < 4) return text({{"type", "file_offer"}, {"gen", 0}, {"files", ojson::array()}});
  return text({{"type", "file_offer"},
               {"gen", GetU32(p, 0)},
               {"files", fileList(DecodeFileList(p.subspan(4)))}});
}

BrowserMessage fileDirToBrowser(ByteView p) {
  FileDir d = DecodeFileDir(p);
  ojson list = ojson::array();
  for (const DirEntry& e : d.Entries)
    list.push_back({{"name", e.Name},
                    {"size", e.Size},
                    {"dir", e.Dir},
                    {"drive", e.Drive},
                    {"modified", e.Modified}});
  ojson o{{"type", "file_dir"}, {"path", d.Path}, {"entries", list}};
  if (d.Cut) o["cut"] = true;
  if (!d.ReadError.empty()) o["error"] = d.ReadError;
  return text(o);
}

BrowserMessage printStatusToBrowser(ByteView p) {
  bool ok = false, on = false;
  std::string err;
  if (p.size() >= 4) {
    ok = p[0] == 1;
    on = p[1] == 1;
    std::size_t n = std::min<std::size_t>(GetU16(p, 2), p.size() - 4);
    err = str(p.subspan(4, n));
  }
  return text({{"type", "print_status"}, {"ok", ok}, {"on", on}, {"error", err}});
}

BrowserMessage printPageToBrowser(ByteView p) {
  Result<PrintPage> pp = DecodePrintPage(p);
  if (!pp) return {};
  return text({{"type", "print_page"},
               {"job", pp->Job},
               {"page", pp->Page},
               {"pages", pp->Pages},
               {"offset", pp->Offset},
               {"total", pp->Total},
               {"printer", pp->Printer},
               {"copies", pp->Copies},
               {"data", Base64Encode(pp->Chunk)}});
}
}  // namespace

BrowserMessage HostMessageToBrowser(std::uint8_t type, ByteView p, std::string_view shmPrefix) {
  switch (type) {
    case MsgFrame:
      if (p.size() < 4) return {BrowserMessage::Kind::kBinary, Bytes{1, 0, 0, 0, 0}};
      return binary(MsgFrame, p);
    case MsgHello:
      return helloToBrowser(p, shmPrefix);
    case MsgClipboard:
      return text({{"type", "clipboard"},
                   {"text", str(p.first(std::min<std::size_t>(p.size(), MaxClipboardBytes)))}});
    case MsgMonitors:
      return monitorsToBrowser(p);
    case MsgFileMeta:
      return fileMetaToBrowser(p);
    case MsgFileChunk:
      return fileChunkToBrowser(p);
    case MsgFileAck:
      return fileAckToBrowser(p);
    case MsgPolicy:
      return policyToBrowser(p);
    case MsgFileList:
      return text({{"type", "file_list"}, {"files", fileList(DecodeFileList(p))}});
    case MsgHostStatus:
      return hostStatusToBrowser(p);
    case MsgCapabilities:
      return text({{"type", "capabilities"},
                   {"capabilities", reencoded(EncodeCapabilities(DecodeCapabilities(p)))}});
    case MsgFrameV2:
      return frameV2ToBrowser(p);
    case MsgInputAck:
      return text({{"type", "input_ack"}, {"ack", reencoded(EncodeInputAck(DecodeInputAck(p)))}});
    case MsgStreamStats:
      return text({{"type", "stream_stats"},
                   {"stats", reencoded(EncodeStreamStats(DecodeStreamStats(p)))}});
    case MsgCursor:
      return cursorToBrowser(p);
    case MsgFrameRects:
      return binary(MsgFrameRects, p);
    case MsgWindows:
      return text({{"type", "windows"}, {"windows", listField(p, "windows")}});
    case MsgPicture:
      return pictureToBrowser(p);
    case MsgStartMenu:
      return text({{"type", "start_menu"}, {"apps", listField(p, "apps")}});
    case MsgFileOffer:
      return fileOfferToBrowser(p);
    case MsgFileDir:
      return fileDirToBrowser(p);
    case MsgPrintStatus:
      return printStatusToBrowser(p);
    case MsgPrintPage:
      return printPageToBrowser(p);
    default:
      return {};
  }
}

std::string keepPictureTarget(std::string text, std::string_view pictureID) {
  if (pictureID.empty()) return text;
  auto j = ParseOrderedJson(text);
  if (!j || !j->is_object()) return text;
  auto t = j->find("type");
  if (t == j->end() || !t->is_string()) return text;
  if (*t == "picture") {
    (*j)["id"] = pictureID;
    return DumpJson(*j);
  }
  if (*t == "host_status") {
    auto st = j->find("state");
    if (st != j->end() && st->is_string() && *st == "picture") {
      (*j)["desktop"] = pictureID;
      return DumpJson(*j);
    }
  }
  return text;
}

}  // namespace qel::screen
