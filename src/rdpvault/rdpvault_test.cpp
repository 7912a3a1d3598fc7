#include "rdpvault/rdpvault.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"

namespace qel::rdpvault {
namespace {

Bytes seq(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// Worked out with an independent Argon2id and AES-GCM implementation.
constexpr std::string_view kDerived =
    "fc8135cb0b278c487da7b351052a7bc3a6c11e6ae6394b40276aaf23559ffda2";
constexpr std::string_view kWrap =
    R"({"v":1,"s":"AAECAwQFBgcICQoLDA0ODw","n":"ZGVmZ2hpamtsbW5v","c":"5kfjeBe/ihck8XsUFfljf/5gFxYNMW+0d3MHm0GBrw6/i6gQQqRfPOpHoAGpU0Yj"})";
constexpr std::string_view kBlob =
    "ZGVmZ2hpamtsbW5vMzmrREPLN/pTCzHK9kca33jgdTnoHpYGhaxdtNhAwiKmnRzVGUUfDqXe";

TEST(RDPVaultTest, KnownAnswers) {
  auto wk = derive("correct horse", seq(0, 16));
  ASSERT_TRUE(wk);
  EXPECT_EQ(HexEncode(*wk), kDerived);

  auto key = UnwrapKey(kWrap, "correct horse");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, seq(0, 32));

  auto login = Open(seq(0, 32), "dev-1", "cred-9", kBlob);
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->user, "admin");
  EXPECT_EQ(login->password, "s3cret");
}

TEST(RDPVaultTest, WrapFormatAndRoundTrip) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  auto w = WrapKey(*key, " pass word ");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->starts_with(R"({"v":1,"s":")")) << *w;
  EXPECT_EQ(w->find('='), std::string::npos) << "base64 without padding";
  auto back = UnwrapKey(*w, " pass word ");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *key);
  // The secret is taken untrimmed.
  EXPECT_EQ(UnwrapKey(*w, "pass word").error().Message(), "не открыть ключ");
}

TEST(RDPVaultTest, WrapAndUnwrapFailures) {
  EXPECT_EQ(WrapKey(seq(0, 31), "x").error().Message(), "пусто");
  EXPECT_EQ(WrapKey(seq(0, 32), " \t").error().Message(), "пусто");
  EXPECT_EQ(WrapKey(seq(0, 32), "\u00A0\u3000").error().Message(), "пусто");
  EXPECT_EQ(UnwrapKey("not json", "\u2003").error().Message(), "пусто");
  EXPECT_EQ(UnwrapKey("not json", "  ").error().Message(), "пусто");
  std::string v2(kWrap);
  v2.replace(v2.find("\"v\":1"), 5, "\"v\":2");
  std::string shortSalt(kWrap);
  shortSalt.replace(shortSalt.find("AAECAwQFBgcICQoLDA0ODw"), 22, "AAECAwQFBgcICQoLDA0O");
  std::string badC(kWrap);
  badC.replace(badC.find("\"c\":\"") + 5, 1, "!");
  for (const std::string& bad :
       {std::string("not json"), v2, shortSalt, badC, std::string(R"({"v":1})")}) {
    auto r = UnwrapKey(bad, "correct horse");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "не открыть ключ") << bad;
  }
  EXPECT_EQ(UnwrapKey(kWrap, "wrong horse").error().Message(), "не открыть ключ");
}

TEST(RDPVaultTest, AWrappedValueOfAnotherLengthIsRefused) {
  // A 16-byte value sealed under the derived key of the known-answer test.
  auto wk = derive("correct horse", seq(0, 16));
  auto ct = sealWithNonce(*wk, seq(0, 16), seq(100, 12), {});
  ASSERT_TRUE(ct);
  std::string wrap = R"({"v":1,"s":"AAECAwQFBgcICQoLDA0ODw","n":"ZGVmZ2hpamtsbW5v","c":")" +
                     Base64Encode(*ct, Base64::kRawStd) + "\"}";
  EXPECT_EQ(UnwrapKey(wrap, "correct horse").error().Message(), "не открыть ключ");
}

TEST(RDPVaultTest, ABlobOpensOnlyForItsDeviceAndId) {
  auto key = NewKey();
  auto blob = Seal(*key, "dev-1", "pending", "Иван\nx", "p\"w");
  ASSERT_TRUE(blob);
  auto ok = Open(*key, "dev-1", "pending", *blob);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "Иван\nx");
  EXPECT_EQ(ok->password, "p\"w");
  auto other = NewKey();
  struct {
    ByteView key;
    std::string dev, id, blob;
  } cases[] = {
      {*key, "dev-1", "c-1", *blob},        // sealed as "pending"
      {*key, "dev-2", "pending", *blob},    // copied to another device
      {*other, "dev-1", "pending", *blob},  // another vault key
      {*key, "dev-1", "pending", Base64Encode(seq(0, 11), Base64::kRawStd)},
      {*key, "dev-1", "pending", "***"},
  };
  for (const auto& c : cases) {
    auto r = Open(c.key, c.dev, c.id, c.blob);
    ASSERT_FALSE(r) << c.dev << " " << c.id;
    EXPECT_EQ(r.error().Message(), "не открыть пароль");
  }
  // A plaintext that is not JSON.
  auto ct = sealWithNonce(*key, AsBytes("plain"), seq(0, 12), AsBytes("dev-1\nc"));
  Bytes b = seq(0, 12);
  b.insert(b.end(), ct->begin(), ct->end());
  EXPECT_EQ(Open(*key, "dev-1", "c", Base64Encode(b, Base64::kRawStd)).error().Message(),
            "не открыть пароль");
}

TEST(RDPVaultTest, RecoveryCodes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto c = NewRecoveryCode();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 24u);
    for (int g = 1; g < 5; g++) EXPECT_EQ((*c)[g * 5 - 1], '-') << *c;
    EXPECT_TRUE(RecoveryOK(*c));
    EXPECT_EQ(NormalizeRecovery(*c).size(), 20u);
    seen.insert(*c);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(NormalizeRecovery("abcd-efgh jkmn pqrs\ttuvw"), "ABCDEFGHJKMNPQRSTUVW");
  EXPECT_EQ(NormalizeRecovery("ABCD0EFGH1IJKLO"), "ABCDEFGHJKL");
  EXPECT_FALSE(RecoveryOK("ABCD-EFGH-JKMN-PQRS-TUV0"));
  EXPECT_FALSE(RecoveryOK(""));
}

}  // namespace
}  // namespace qel::rdpvault
