#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "autoupdate/manifest.h"
#include "autoupdate/status.h"
#include "base/encoding.h"
#include "controlserver/release.h"
#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::autoupdate {
namespace {

// A throw-away Ed25519 key pair for signing test manifests.
using TestKey = controlserver::ReleaseKey;

std::string H(char c) {
  return std::string(64, c);
}

std::string ManifestJSON(std::string_view extra = "", int schema = 1) {
  return fmt::format(
      R"({{"schema":{},"channel":"stable","build":"{}","agent_sha256":"{}","gateway_sha256":"{}",)"
      R"("updater_sha256":"{}","version":"2026.02.10-q3","published_at":"2026-02-10T10:00:00Z",)"
      R"("url":"/pkg.zip","sha256":"{}","size":10{}}})",
      schema, H('a'), H('b'), H('c'), H('d'), H('e'), extra);
}

TEST(Manifest, SignedManifestVerifiesAndTamperedFails) {
  TestKey k;
  std::string data = ManifestJSON();
  std::string sig = k.Sign(data);
  auto m = parseAndVerifyManifestWithKey(AsBytes(data), sig, k.Public());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "2026.02.10-q3");
  EXPECT_EQ(m->Size, 10);
  // Line breaks inside and around the base64 text are ignored.
  std::string broken = "\n" + sig.substr(0, 20) + "\r\n" + sig.substr(20) + "\n";
  EXPECT_TRUE(parseAndVerifyManifestWithKey(AsBytes(data), broken, k.Public()));
  std::string tampered = data;
  tampered.insert(1, " ");
  EXPECT_EQ(parseAndVerifyManifestWithKey(AsBytes(tampered), sig, k.Public()).error().Message(),
            "invalid update manifest signature");
  EXPECT_EQ(parseAndVerifyManifestWithKey(AsBytes(data), "!!!", k.Public())
                .error()
                .Message()
                .rfind("decode manifest signature: ", 0),
            0u);
  EXPECT_EQ(parseAndVerifyManifestWithKey(AsBytes(data), sig, Bytes(31)).error().Message(),
            "invalid embedded update public key");
  EXPECT_EQ(parseAndVerifyManifestWithKey(AsBytes(data), sig, Bytes()).error().Message(),
            "invalid embedded update public key: no release public key is set in this build "
            "(build setting QEL_UPDATE_RELEASE_KEY)");
  EXPECT_EQ(
      parseAndVerifyManifestWithKey(AsBytes(data), Base64Encode(std::string(63, 'x')), k.Public())
          .error()
          .Message(),
      "invalid update manifest signature");
}

TEST(Manifest, ValidationRulesInOrder) {
  TestKey k;
  struct Case {
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {ManifestJSON(R"(,"channel":"beta")", 2), "unsupported update manifest schema 2"},
      {ManifestJSON(R"(,"channel":"Stable")"), "invalid update channel"},
      {ManifestJSON(R"(,"build":")" + std::string(63, 'a') + "\""), "invalid agent build hash"},
      {ManifestJSON(R"(,"build":")" + std::string(65, 'a') + "\""), "invalid agent build hash"},
      {ManifestJSON(R"(,"gateway_sha256":"x")"), "invalid Gateway executable hash"},
      {ManifestJSON(R"(,"agent2_sha256":"12")"), "invalid agent2 executable hash"},
      {ManifestJSON(R"(,"gateway2_sha256":"12")"), "invalid gateway2 executable hash"},
      {ManifestJSON(R"(,"sha256":"")"), "invalid package hash"},
      {ManifestJSON(R"(,"size":0)"), "incomplete update manifest"},
      {ManifestJSON(R"(,"version":"   ")"), "incomplete update manifest"},
      {ManifestJSON(R"(,"BUILD":")" + std::string(64, 'F') + "\""), ""},
      {"[1]", "decode update manifest: manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto m = parseAndVerifyManifestWithKey(AsBytes(c.data), k.Sign(c.data), k.Public());
    EXPECT_EQ(m ? std::string() : m.error().Message(), c.want) << c.data;
  }
}

TEST(Manifest, ChannelHashAndReleaseKeyPlaceholder) {
  product::UseV2();
  Manifest m{.AgentSHA256 = "one", .GatewaySHA256 = "g1"};
  EXPECT_EQ(channelAgentHash(m), "one");
  m.Agent2SHA256 = "two";
  EXPECT_EQ(channelAgentHash(m), "two");
  EXPECT_EQ(channelGatewayHash(m), "g1");
  product::UseClassic();
  EXPECT_EQ(channelAgentHash(m), "one");
  // The built-in key of a test build is the empty placeholder: every manifest is refused.
  if (ReleasePublicKey().empty()) {
    EXPECT_EQ(VerifySignature(AsBytes("x"), "").Message(), kNoReleaseKey);
  }
  EXPECT_EQ(SHA256Hex(AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Status, EncodeOmitsEmptyAndRoundTrips) {
  fixtures::TempRoot root;
  product::UseV2();
  Status s{.State = "current", .UpdatedAt = *ParseRFC3339("2026-02-10T10:00:00.25+03:00")};
  EXPECT_EQ(EncodeStatus(s, {}),
            "{\n  \"state\": \"current\",\n  \"updated_at\": \"2026-02-10T07:00:00.25Z\"\n}\n");
  ASSERT_FALSE(WriteStatus(Status{.State = "ready", .NotifyUser = true, .Build = "b"}));
  auto back = ReadStatus();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->State, "ready");
  EXPECT_TRUE(back->NotifyUser);
  EXPECT_NE(back->UpdatedAt, WallTime{});
  product::UseClassic();
}

TEST(Status, CheckErrorCodes) {
  EXPECT_EQ(checkErrorCode(Wrap(Error("HTTP 404 Not Found"), "fetch update signature")),
            "SIG_INVALID");
  EXPECT_EQ(checkErrorCode(Wrap(Error("HTTP 404 Not Found"), "fetch update manifest")),
            "DOWNLOAD_FAILED");
  EXPECT_EQ(checkErrorCode(Error("response too large")), "HASH_MISMATCH");
  EXPECT_EQ(checkErrorCode(Error()), "DOWNLOAD_FAILED");
  Status s = CheckErrorStatus(Error("package SHA-256 mismatch"));
  EXPECT_EQ(s.State, "check_error");
  EXPECT_EQ(s.ErrorCode, "HASH_MISMATCH");
  EXPECT_TRUE(s.NotifyUser);
}

TEST(Status, VersionsAndBuildHashes) {
  EXPECT_TRUE(looksLikeBuildHash(std::string(12, 'a')));
  EXPECT_FALSE(looksLikeBuildHash(std::string(11, 'a')));
  EXPECT_FALSE(looksLikeBuildHash(std::string(65, 'a')));
  EXPECT_FALSE(looksLikeBuildHash("2026.02.10-q3"));
  EXPECT_EQ(compareReleaseVersions("2026.02.10-q3", "2026.02.10-q12"), -1);
  EXPECT_EQ(compareReleaseVersions("2026.03.01-q1", "2026.02.10-q12"), 1);
  EXPECT_EQ(compareReleaseVersions(" 2026.02.10-q3 ", "2026.02.10-q3"), 0);
  EXPECT_FALSE(compareReleaseVersions("2026.2.10-q3", "2026.02.10-q3"));
  EXPECT_FALSE(compareReleaseVersions("2026.02.10-q99999999999999999999999", "2026.02.10-q3"));
}

TEST(Status, LocalVersionsFallBackToShortHash) {
  fixtures::TempRoot root;
  product::UseV2();
  auto dir = root.path() / "prog";
  std::filesystem::create_directories(dir);
  std::string sha = H('1');
  LocalVersions lv = collectLocalVersionsIn(dir, sha);
  EXPECT_EQ(lv.AgentVersion, "111111111111");
  EXPECT_EQ(lv.GatewayVersion, lv.AgentVersion);
  EXPECT_EQ(lv.UpdaterSHA256, "");
  // A build that names its release shows it instead of the hash; a recorded version still wins.
  EXPECT_EQ(collectLocalVersionsIn(dir, sha, " 2026.12.16-q1\n").AgentVersion, "2026.12.16-q1");
  std::ofstream(dir / "qel-updater.exe") << "abc";
  std::ofstream(dir / "release-version.txt") << "2026.02.10-q3\n";
  lv = collectLocalVersionsIn(dir, sha, "2026.12.16-q1");
  EXPECT_EQ(lv.UpdaterVersion, "2026.02.10-q3");
  EXPECT_EQ(lv.UpdaterSHA256, SHA256Hex(AsBytes("abc")));
  product::UseClassic();
}

}  // namespace
}  // namespace qel::autoupdate
