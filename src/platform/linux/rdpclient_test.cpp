#include "platform/rdpclient.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "platform/dataprotect.h"
#include "platform/knownfolders.h"
#include "platform/temproot_testutil.h"
#include "platform/utf16.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// An RDP file as the session writes it: UTF-16LE with its byte order mark, CR LF lines.
fs::path rdpFile(const fs::path& dir, const std::string& text) {
  auto units = UTF16FromUTF8(text);
  EXPECT_TRUE(units);
  std::string raw = "\xFF\xFE";
  raw.append(reinterpret_cast<const char*>(units->data()), units->size() - 2);
  fs::path p = dir / "qel-rdp-1.rdp";
  EXPECT_FALSE(WriteFileAtomic(p, raw, 0600));
  return p;
}

std::string passwordLine(std::string_view password) {
  auto units = UTF16FromUTF8(password);
  Bytes plain(units->begin(), units->end() - 2);
  auto blob = ProtectData(plain, "psw");
  EXPECT_TRUE(blob);
  return "password 51:b:" + HexEncode(*blob) + "\r\n";
}

TEST(RemoteDesktopClient, FreeRDPGetsTheCommandLineAndTheSavedPasswordOnItsInput) {
  testing::TempRoot root;
  std::string head = "full address:s:127.0.0.1\r\nserver port:i:5000\r\nusername:s:Админ\r\n";
  std::string tail = "prompt for credentials:i:0\r\npromptcredentialonce:i:1\r\n";
  fs::path withPassword = rdpFile(root.path(), head + passwordLine("пароль 1") + tail);
  struct {
    std::vector<std::string> args, want;
    std::string input;
  } cases[] = {
      {{"/v:127.0.0.1:5000"}, {"/v:127.0.0.1:5000", "/cert:ignore"}, ""},
      {{"/v:127.0.0.1:5000", "/admin"}, {"/v:127.0.0.1:5000", "/admin", "/cert:ignore"}, ""},
      {{withPassword.string()},
       {withPassword.string(), "/from-stdin:force", "/cert:ignore"},
       "пароль 1\n"},
      {{withPassword.string(), "/admin"},
       {withPassword.string(), "/admin", "/from-stdin:force", "/cert:ignore"},
       "пароль 1\n"},
  };
  for (const auto& c : cases) {
    auto l = RemoteDesktopCommand(c.args);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->options.program, "xfreerdp");
    EXPECT_EQ(l->options.args, c.want);
    EXPECT_EQ(l->input, c.input);
    EXPECT_EQ(l->options.std_in.kind, c.input.empty() ? Stdio::Kind::kNull : Stdio::Kind::kPipe);
  }

  // A file without a password line gets no input; one whose password does not open is refused.
  fs::path bare = rdpFile(root.path(), head + tail);
  auto l = RemoteDesktopCommand({bare.string()});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->options.args, (std::vector<std::string>{bare.string(), "/cert:ignore"}));
  EXPECT_EQ(l->input, "");
  fs::path forged = rdpFile(root.path(), head + "password 51:b:0102AB\r\n" + tail);
  auto bad = RemoteDesktopCommand({forged.string()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rdp file: the saved password cannot be opened");
}

TEST(RemoteDesktopClient, AWindowsLayoutKeepsItsOwnClient) {
  testing::TempRoot root;
  auto sys = EnsureKnownFolder(KnownFolder::kSystem);
  ASSERT_TRUE(sys);
  ASSERT_FALSE(WriteFileAtomic(*sys / "mstsc.exe", std::string_view("#!/bin/sh\n"), 0755));
  auto l = RemoteDesktopCommand({"/v:127.0.0.1:5000", "/admin"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->options.program, (*sys / "mstsc.exe").string());
  EXPECT_EQ(l->options.args, (std::vector<std::string>{"/v:127.0.0.1:5000", "/admin"}));
  EXPECT_EQ(l->input, "");
}

}  // namespace
}  // namespace qel::platform
