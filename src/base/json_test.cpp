#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(Json, ParseNeverThrows) {
  auto ok = ParseJson(R"({"a": [1, 2], "b": "x"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
  for (std::string_view bad : {"", "{", R"({"a": })", "[1, 2] x", "nul", "{\"a\":1,}"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind("json: ", 0), 0u) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos);
    EXPECT_NE(r.error().Message().find("parse error"), std::string::npos);
  }
  auto ordered = ParseOrderedJson(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(DumpJson(*ordered), R"({"z":1,"a":2})");
}

TEST(Json, DumpReplacesInvalidUtf8) {
  json v = {{"name", std::string("ok\xff")}, {"ru", "Привет"}};
  EXPECT_EQ(DumpJson(v), "{\"name\":\"ok\xef\xbf\xbd\",\"ru\":\"Привет\"}");
}

TEST(Json, FindFieldPrefersExactThenIgnoresCase) {
  json v = json::parse(R"({"Port": 1, "port": 2, "Session_ID": "s", "x": null})");
  ASSERT_NE(FindField(v, "port"), nullptr);
  EXPECT_EQ(*FindField(v, "port"), 2);
  EXPECT_EQ(*FindField(v, "Port"), 1);
  EXPECT_EQ(*FindField(v, "session_id"), "s");
  EXPECT_EQ(*FindField(v, "SESSION_ID"), "s");
  EXPECT_TRUE(FindField(v, "x")->is_null());
  EXPECT_EQ(FindField(v, "missing"), nullptr);
  EXPECT_EQ(FindField(v, "session"), nullptr);
  EXPECT_EQ(FindField(json::array({1}), "port"), nullptr);
}

TEST(Json, ReadFieldTakesMatchingTypes) {
  json v = json::parse(R"({
    "Name": "agent", "OK": true, "port": 3389, "big": 9223372036854775807,
    "ubig": 18446744073709551615, "neg": -5, "ratio": 3, "tags": ["a", "b"],
    "nothing": null, "obj": {"k": 1}
  })");
  std::string name;
  bool ok = false;
  int port = 0, neg = 0;
  std::uint16_t port16 = 0;
  std::int64_t big = 0;
  std::uint64_t ubig = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  json obj;
  EXPECT_FALSE(ReadField(v, "name", name));
  EXPECT_FALSE(ReadField(v, "ok", ok));
  EXPECT_FALSE(ReadField(v, "port", port));
  EXPECT_FALSE(ReadField(v, "port", port16));
  EXPECT_FALSE(ReadField(v, "neg", neg));
  EXPECT_FALSE(ReadField(v, "big", big));
  EXPECT_FALSE(ReadField(v, "ubig", ubig));
  EXPECT_FALSE(ReadField(v, "ratio", ratio));
  EXPECT_FALSE(ReadField(v, "tags", tags));
  EXPECT_FALSE(ReadField(v, "obj", obj));
  EXPECT_EQ(name, "agent");
  EXPECT_TRUE(ok);
  EXPECT_EQ(port, 3389);
  EXPECT_EQ(port16, 3389);
  EXPECT_EQ(neg, -5);
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_EQ(ubig, UINT64_MAX);
  EXPECT_EQ(ratio, 3.0);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(obj["k"], 1);

  // Missing and null members leave the value as it was.
  std::string keep = "before";
  int keep_n = 7;
  EXPECT_FALSE(ReadField(v, "missing", keep));
  EXPECT_FALSE(ReadField(v, "nothing", keep_n));
  EXPECT_EQ(keep, "before");
  EXPECT_EQ(keep_n, 7);
  EXPECT_FALSE(ReadField(json(nullptr), "port", keep_n));
}

TEST(Json, ReadFieldRejectsOtherTypesClearly) {
  json v = json::parse(R"({
    "port": "3389", "frac": 3.5, "whole_float": 3.0, "wide": 70000, "neg": -1,
    "huge": 3000000000, "name": 12, "ok": "true", "tags": ["a", 1], "list": "a,b", "r": "x"
  })");
  std::string s;
  bool b;
  int i;
  unsigned u;
  std::uint16_t u16;
  double d;
  std::vector<std::string> list;
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {ReadField(v, "port", i), R"(field "port": expected number, got string)"},
      {ReadField(v, "frac", i), R"(field "frac": expected integer, got 3.5)"},
      {ReadField(v, "whole_float", i), R"(field "whole_float": expected integer, got 3.0)"},
      {ReadField(v, "wide", u16), R"(field "wide": 70000 out of range)"},
      {ReadField(v, "neg", u), R"(field "neg": -1 out of range)"},
      {ReadField(v, "huge", i), R"(field "huge": 3000000000 out of range)"},
      {ReadField(v, "name", s), R"(field "name": expected string, got number)"},
      {ReadField(v, "ok", b), R"(field "ok": expected bool, got string)"},
      {ReadField(v, "tags", list), R"(field "tags": expected array of string, got number element)"},
      {ReadField(v, "list", list), R"(field "list": expected array, got string)"},
      {ReadField(v, "r", d), R"(field "r": expected number, got string)"},
      {ReadField(json::array({1}), "port", i), "expected object, got array"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

TEST(Json, RequireFieldNeedsAValue) {
  json v = json::parse(R"({"port": 1, "none": null})");
  int port = 0;
  EXPECT_FALSE(RequireField(v, "PORT", port));
  EXPECT_EQ(port, 1);
  EXPECT_EQ(RequireField(v, "host", port).Message(), R"(field "host": missing)");
  EXPECT_EQ(RequireField(v, "none", port).Message(), R"(field "none": missing)");
  std::string s;
  EXPECT_EQ(RequireField(v, "port", s).Message(), R"(field "port": expected string, got number)");
}

TEST(Json, OmitEmptyLeavesOutZeroValues) {
  json v = json::object();
  SetOmitEmpty(v, "empty_string", "");
  SetOmitEmpty(v, "zero", 0);
  SetOmitEmpty(v, "zero_u", 0u);
  SetOmitEmpty(v, "zero_float", 0.0);
  SetOmitEmpty(v, "false", false);
  SetOmitEmpty(v, "null", nullptr);
  SetOmitEmpty(v, "empty_array", json::array());
  SetOmitEmpty(v, "empty_object", json::object());
  EXPECT_EQ(DumpJson(v), "{}");
  SetOmitEmpty(v, "s", "x");
  SetOmitEmpty(v, "n", -1);
  SetOmitEmpty(v, "f", 0.5);
  SetOmitEmpty(v, "t", true);
  SetOmitEmpty(v, "a", json::array({0}));
  SetOmitEmpty(v, "o", json{{"k", ""}});
  EXPECT_EQ(DumpJson(v), R"({"a":[0],"f":0.5,"n":-1,"o":{"k":""},"s":"x","t":true})");

  ordered_json o = ordered_json::object();
  SetOmitEmpty(o, "z", "last letter");
  SetOmitEmpty(o, "skip", "");
  SetOmitEmpty(o, "a", 1);
  EXPECT_EQ(DumpJson(o), R"({"z":"last letter","a":1})");
  EXPECT_TRUE(IsEmptyValue(ordered_json("")));
  EXPECT_FALSE(IsEmptyValue(json(" ")));
}

}  // namespace
}  // namespace qel
