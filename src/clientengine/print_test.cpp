#include "clientengine/print.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/net.h"
#include "clientengine/api_testutil.h"
#include "fixtures/environment.h"
#include "platform/sim/spooler.h"

namespace qel::clientengine {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A JPEG of one colour ("rrggbb").
Bytes solidJPEG(int w, int h, std::string_view colour) {
  auto c = HexDecode(colour);
  EXPECT_TRUE(c && c->size() == 3);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i++) rgb[i] = (*c)[i % 3];
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0), 0);
  Bytes b(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return b;
}

// The JPEG's markers up to and with its scan header, the frame header declaring w x h: a
// header that promises a picture whose data never comes.
Bytes headerOnlyJPEG(int w, int h) {
  Bytes b = solidJPEG(16, 16, "808080");
  for (std::size_t i = 2; i + 4 < b.size();) {
    std::uint8_t m = b[i + 1];
    std::size_t len = std::size_t(b[i + 2]) << 8 | b[i + 3];
    if (m == 0xC0) {
      b[i + 5] = std::uint8_t(h >> 8), b[i + 6] = std::uint8_t(h);
      b[i + 7] = std::uint8_t(w >> 8), b[i + 8] = std::uint8_t(w);
    }
    if (m == 0xDA) {
      b.resize(i + 2 + len);
      return b;
    }
    i += 2 + len;
  }
  ADD_FAILURE() << "no scan header";
  return b;
}

std::string page(const Bytes& jpeg) {
  return Base64Encode(jpeg);
}

// Whether a recorded colour is within JPEG's rounding of the expected one.
bool near(std::string_view got, std::string_view want) {
  auto a = HexDecode(got), b = HexDecode(want);
  if (!a || !b || a->size() != 3 || b->size() != 3) return false;
  for (int i = 0; i < 3; i++) {
    if (std::abs(int((*a)[i]) - int((*b)[i])) > 4) return false;
  }
  return true;
}

// A spooler whose printer list and default are scripted (or whose enumeration fails).
class ListedSpooler final : public platform::PrintSpooler {
 public:
  std::optional<std::vector<std::string>> names;
  std::string default_printer;

  Result<std::vector<std::string>> LocalPrinters() override {
    if (!names) return Unexpected(Error("EnumPrintersW: The RPC server is unavailable."));
    return *names;
  }
  std::string DefaultPrinter() override { return default_printer; }
  Result<std::vector<std::string>> Drivers() override { return std::vector<std::string>{}; }
  Result<std::vector<std::string>> Ports() override { return std::vector<std::string>{}; }
  std::optional<platform::PrinterInfo> Printer(std::string_view) override { return {}; }
  std::uint32_t AddPort(std::string_view) override { return 5; }
  std::uint32_t AddPrinter(const platform::PrinterInfo&) override { return 5; }
  void DeletePrinter(std::string_view) override {}
  void SetDefaultPrinter(std::string_view) override {}
  Error InstallDriver(const Context&, std::string_view, const fs::path&) override {
    return Error("no");
  }
  Result<Bytes> PrinterDevMode(std::string_view) override { return Unexpected(Error("no")); }
  Result<std::unique_ptr<platform::PrintDC>> CreatePrintDC(std::string_view,
                                                           const Bytes*) override {
    return std::unique_ptr<platform::PrintDC>();
  }
};

TEST(PrintTables, SkippedPrinterNames) {
  struct Case {
    std::string name;
    bool skip;
  } cases[] = {
      {"Microsoft Print to PDF", true},
      {"Microsoft XPS Document Writer", true},
      {"Fax", true},
      {"HP LaserJet (FAX)", true},
      {"OneNote for Windows 10", true},
      {"ONENOTE (Desktop)", true},
      {"AnyDesk Printer", true},
      {"NoMachine Printer", true},
      {"nomachine", true},
      {"HP (перенаправлено 2)", true},
      {"Принтер (ПЕРЕНАПРАВЛЕНО)", true},
      {"Бухгалтерия (этот компьютер)", true},
      {"Бухгалтерия (Этот компьютер)", false},  // the suffix is compared exactly
      {"Бухгалтерия (этот компьютер) 2", false},
      {"HP LaserJet 400", false},
      {"Brother Кухня", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipLocalPrinter(c.name), c.skip) << c.name;
}

TEST(PrintTables, ListKeepsOrderSkipsAndFlagsTheDefaultByExactName) {
  struct Case {
    std::vector<std::string> names;
    std::string def;
    std::vector<LocalPrinter> want;
  } cases[] = {
      {{"Zeta", "Microsoft Print to PDF", "", "Alpha"},
       "Alpha",
       {{"Zeta", false}, {"Alpha", true}}},
      {{"Office", "Lab"}, "office", {{"Office", false}, {"Lab", false}}},
      {{"Office", "Lab"}, "Office ", {{"Office", false}, {"Lab", false}}},
      {{"Fax", "Lab"}, "Fax", {{"Lab", false}}},
      {{"Lab"}, "", {{"Lab", false}}},
      {{"PDF", "Кухня (этот компьютер)"}, "PDF", {}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    ListedSpooler s;
    s.names = c.names;
    s.default_printer = c.def;
    auto got = ListLocalPrinters(s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.def;
  }
}

TEST(PrintTables, PrintersRouteAnswers) {
  ListedSpooler s;
  EXPECT_EQ(PrintersRoute(s), (std::pair<int, std::string>{200, R"({"printers":null})"}));
  s.names = std::vector<std::string>{"XPS"};
  EXPECT_EQ(PrintersRoute(s), (std::pair<int, std::string>{200, R"({"printers":[]})"}));
  s.names = std::vector<std::string>{"Кухня", "Лаборатория"};
  s.default_printer = "Лаборатория";
  EXPECT_EQ(PrintersRoute(s).second, R"({"printers":[{"name":"Кухня","default":false},)"
                                     R"({"name":"Лаборатория","default":true}]})");
}

TEST(PrintTables, PagesFitCentredWithTheirAspectRatio) {
  struct Case {
    int w, h, W, H;
    PageRect want;
  } cases[] = {
      {1000, 500, 4960, 7016, {0, 2268, 4960, 2480}},
      {500, 1000, 4960, 7016, {726, 0, 3508, 7016}},
      {4960, 7016, 4960, 7016, {0, 0, 4960, 7016}},
      {100, 100, 301, 200, {50, 0, 200, 200}},
      {3, 7, 100, 100, {29, 0, 42, 100}},
      {1, 1, 100, 101, {0, 0, 100, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitPage(c.w, c.h, c.W, c.H), c.want)
        << c.w << "x" << c.h << " on " << c.W << "x" << c.H;
  }
}

class Printing : public ::testing::Test {
 protected:
  void SetUp() override {
    Add("Кухня");
    Add("Microsoft Print to PDF");
  }
  void Add(const std::string& name) {
    fs::path port = root_.path() / (std::to_string(ports_++) + ".prn");
    ASSERT_EQ(spooler_.AddPort(port.string()), 0u);
    ASSERT_EQ(
        spooler_.AddPrinter({name, port.string(), std::string(platform::kCompatPrinterDriver)}),
        0u);
  }
  std::pair<int, std::string> Print(const json& req) { return PrintRoute(spooler_, req.dump()); }
  static std::string Err(const std::pair<int, std::string>& r) {
    auto j = ParseJson(r.second);
    return r.first == 400 && j && j->contains("error") ? (*j)["error"].get<std::string>()
                                                       : "status " + std::to_string(r.first);
  }
  std::vector<platform::PrintedDocument> Printed() { return spooler_.PrintedDocuments(); }

  fixtures::TempRoot root_;
  platform::SpoolFolderSpooler spooler_{root_.path() / "spool"};
  int ports_ = 0;
  const std::string red_ = page(solidJPEG(40, 30, "ff0000"));
  const std::string green_ = page(solidJPEG(30, 40, "00ff00"));
  const std::string blue_ = page(solidJPEG(20, 20, "0000ff"));
};

TEST_F(Printing, RequestsThatPrintNothing) {
  std::vector<std::string> forty_one(41, red_);
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "не разобрать задание"},
      {"{", "не разобрать задание"},
      {"[1]", "не разобрать задание"},
      {R"({"printer":5})", "не разобрать задание"},
      {R"({"printer":"Кухня","pages":"abc"})", "не разобрать задание"},
      {R"({"printer":"Кухня","pages":["@@@@"]})", "не разобрать задание"},
      {R"({"printer":"Кухня","pages":[1]})", "не разобрать задание"},
      {R"({"printer":"Кухня","pages":[],"copies":2.5})", "не разобрать задание"},
      {R"({"printer":"Кухня","pages":[],"copies":"2"})", "не разобрать задание"},
      {json{{"printer", ""}, {"pages", forty_one}}.dump(), "слишком много страниц"},
      {R"({"printer":"  ","pages":[]})", "принтер недоступен"},
      {"null", "принтер недоступен"},
      {json{{"printer", "Microsoft Print to PDF"}, {"pages", {red_}}}.dump(), "принтер недоступен"},
      {json{{"printer", "Кухня (этот компьютер)"}, {"pages", {red_}}}.dump(), "принтер недоступен"},
      {R"({"printer":" Кухня ","pages":[]})", "пустой документ"},
      {R"({"printer":"Кухня"})", "пустой документ"},
      {json{{"printer", "Кухня"}, {"pages", {red_, page(Bytes{1, 2, 3})}}}.dump(),
       "не разобрать страницу"},
      {json{{"printer", "Кухня"}, {"pages", {red_, nullptr}}}.dump(), "не разобрать страницу"},
      {json{{"printer", "Кухня"}, {"pages", {page(headerOnlyJPEG(64, 64))}}}.dump(),
       "не разобрать страницу"},
      {json{{"printer", "Нет такого"}, {"pages", {red_}}}.dump(), "не открыть принтер"},
      {json{{"printer", std::string("Кух") + '\0' + "ня"}, {"pages", {red_}}}.dump(),
       "invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(PrintRoute(spooler_, c.body)), c.error) << c.body;
  EXPECT_TRUE(Printed().empty());
  // A body over the route's limit is refused whatever it holds.
  std::string big = json{{"printer", "Кухня"}, {"pages", {red_}}}.dump();
  big.insert(1, R"("pad":")" + std::string(kPrintBodyLimit, 'x') + R"(",)");
  EXPECT_EQ(Err(PrintRoute(spooler_, big)), "не разобрать задание");
}

TEST_F(Printing, DeclaredSizesAreHeldToThePixelLimitsBeforeAnyDecoding) {
  // Each of these would fail to decode; the limits answer first.
  std::string huge = page(headerOnlyJPEG(65535, 65535));
  EXPECT_EQ(Err(Print({{"printer", "Кухня"}, {"pages", {huge}}})), "страница слишком большая");
  EXPECT_EQ(Err(Print({{"printer", "Кухня"}, {"pages", {red_, huge}}})),
            "страница слишком большая");
  // 8000 x 5000 is the page limit itself; five of them pass it, but not the job's.
  std::string at_limit = page(headerOnlyJPEG(8000, 5000));
  EXPECT_EQ(Err(Print({{"printer", "Кухня"}, {"pages", {at_limit}}})), "не разобрать страницу");
  EXPECT_EQ(Err(Print({{"printer", "Кухня"}, {"pages", {page(headerOnlyJPEG(8001, 5000))}}})),
            "страница слишком большая");
  std::vector<std::string> five(5, at_limit), six(6, at_limit);
  EXPECT_EQ(Err(Print({{"printer", "Кухня"}, {"pages", five}})), "не разобрать страницу");
  EXPECT_EQ(Err(Print({{"printer", "Кухня"}, {"pages", six}})), "задание слишком большое");
  EXPECT_TRUE(Printed().empty());
}

TEST_F(Printing, CopiesAreCollatedRunsInOneDocument) {
  struct Case {
    json copies;
    int runs;
  } cases[] = {{3, 3}, {nullptr, 1}, {0, 1}, {-4, 1}, {150, 99}, {json(1'000'000'000'000LL), 99}};
  std::size_t docs = 0;
  for (const auto& c : cases) {
    json req{{"printer", "Кухня"}, {"pages", {red_, green_}}, {"unknown", 1}};
    if (!c.copies.is_null()) req["copies"] = c.copies;
    ASSERT_EQ(Print(req), (std::pair<int, std::string>{200, R"({"ok":true})"})) << c.copies;
    auto all = Printed();
    ASSERT_EQ(all.size(), ++docs);
    const auto& doc = all.back();
    EXPECT_EQ(doc.printer, "Кухня");
    EXPECT_EQ(doc.name, "QEL");
    ASSERT_EQ(doc.pages.size(), std::size_t(2 * c.runs)) << c.copies;
    for (std::size_t i = 0; i < doc.pages.size(); i++) {
      ASSERT_EQ(doc.pages[i].draws.size(), 1u);
      EXPECT_TRUE(near(doc.pages[i].draws[0].centre, i % 2 ? "00ff00" : "ff0000"))
          << i << " " << doc.pages[i].draws[0].centre;
    }
  }
}

TEST_F(Printing, OrientationFollowsThePagesWhenThePrinterGivesADevMode) {
  std::string wide = page(solidJPEG(1000, 500, "0000ff"));
  json req{{"printer", "Кухня"}, {"pages", {green_, wide, blue_}}};
  ASSERT_EQ(Print(req).first, 200);
  auto doc = Printed().back();
  ASSERT_EQ(doc.pages.size(), 3u);
  int want_orientation[] = {1, 2, 1};  // a square page is portrait
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(doc.pages[i].orientation, want_orientation[i]) << i;
    ASSERT_EQ(doc.pages[i].draws.size(), 1u);
    EXPECT_EQ(doc.pages[i].draws[0].stretch_mode, platform::kHalftone) << i;
    EXPECT_EQ(doc.pages[i].draws[0].rop, platform::kSrcCopy);
  }
  // Landscape: the printable area turns with the page.
  EXPECT_EQ(doc.pages[1].width, 7016);
  EXPECT_EQ(doc.pages[1].height, 4960);
  const auto& d = doc.pages[1].draws[0];
  EXPECT_EQ((PageRect{d.x, d.y, d.width, d.height}), (PageRect{0, 726, 7016, 3508}));
  EXPECT_EQ(d.source_width, 1000);
  EXPECT_EQ(d.source_height, 500);

  // A DEVMODE under 188 bytes is none: every page in the printer's own orientation.
  platform::PrintDevice small;
  small.devmode_size = 187;
  spooler_.SetPrintDevice("Кухня", small);
  ASSERT_EQ(Print(req).first, 200);
  doc = Printed().back();
  for (const auto& p : doc.pages) EXPECT_EQ(p.orientation, 1);
  const auto& flat = doc.pages[1].draws[0];
  EXPECT_EQ((PageRect{flat.x, flat.y, flat.width, flat.height}), (PageRect{0, 2268, 4960, 2480}));

  // A refused reset keeps the orientation, and it is tried again at the next change.
  platform::PrintDevice stubborn;
  stubborn.refuse_reset = true;
  spooler_.SetPrintDevice("Кухня", stubborn);
  ASSERT_EQ(Print({{"printer", "Кухня"}, {"pages", {wide, green_, wide}}}).first, 200);
  doc = Printed().back();
  for (const auto& p : doc.pages) EXPECT_EQ(p.orientation, 2);
}

TEST_F(Printing, SpoolerRefusalsEndTheDocument) {
  platform::PrintDevice dev;
  dev.refuse_document = true;
  spooler_.SetPrintDevice("Кухня", dev);
  json req{{"printer", "Кухня"}, {"pages", {red_, green_, blue_}}, {"copies", 2}};
  EXPECT_EQ(Err(Print(req)), "принтер не принял документ");
  EXPECT_TRUE(Printed().empty());

  // The fifth page is refused: the four before it are printed as one document.
  dev = {};
  dev.refuse_page = 5;
  spooler_.SetPrintDevice("Кухня", dev);
  EXPECT_EQ(Err(Print(req)), "принтер не принял страницу");
  auto all = Printed();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].pages.size(), 4u);
  EXPECT_TRUE(near(all[0].pages[3].draws.at(0).centre, "ff0000"));

  dev = {};
  dev.width = 99;
  spooler_.SetPrintDevice("Кухня", dev);
  EXPECT_EQ(Err(Print(req)), "принтер не принял страницу");
  ASSERT_EQ(Printed().size(), 2u);
  EXPECT_TRUE(Printed().back().pages.empty());
}

TEST_F(Printing, CMYKPagesAreDrawnInRGB) {
  // Adobe's CMYK JPEGs hold inverted samples: 255 is no ink.
  std::vector<std::uint8_t> cmyk(16 * 16 * 4);
  for (std::size_t i = 0; i < cmyk.size(); i += 4) {
    cmyk[i] = 255, cmyk[i + 1] = 0, cmyk[i + 2] = 0, cmyk[i + 3] = 255;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, cmyk.data(), 16, 0, 16, TJPF_CMYK, &out, &size, TJSAMP_444, 95, 0), 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  ASSERT_EQ(Print({{"printer", "Кухня"}, {"pages", {page(jpeg)}}}).first, 200);
  auto doc = Printed().back();
  ASSERT_EQ(doc.pages.size(), 1u);
  EXPECT_TRUE(near(doc.pages[0].draws.at(0).centre, "ff0000")) << doc.pages[0].draws[0].centre;
}

// The routes through the engine's HTTP server, with its body limits.
class PrintAPI : public EngineAPI {
 protected:
  void SetUp() override {
    EngineAPI::SetUp();
    fs::path port = root_.path() / "lab.prn";
    ASSERT_EQ(spooler_.AddPort(port.string()), 0u);
    ASSERT_EQ(spooler_.AddPrinter(
                  {"Лаборатория", port.string(), std::string(platform::kCompatPrinterDriver)}),
              0u);
    spooler_.SetDefaultPrinter("Лаборатория");
    engine_->print_spooler = &spooler_;
  }
  // Sends a request head alone and returns the whole answer.
  std::string HeadOnly(std::string method, std::string path, std::size_t length,
                       std::string host = "127.0.0.1") {
    auto c = DialTCP(Context(), addr_, 5s);
    EXPECT_TRUE(c);
    if (!c) return "";
    (void)(*c)->SetDeadline(RealClock().Now() + 30s);
    EXPECT_FALSE(WriteString(**c, method + " " + path + " HTTP/1.1\r\nHost: " + host +
                                      "\r\nContent-Length: " + std::to_string(length) +
                                      "\r\n\r\n"));
    auto all = ReadAll(**c, 1 << 20);
    return all ? std::string(AsString(*all)) : "";
  }
  platform::SpoolFolderSpooler spooler_{root_.path() / "spool"};
};

TEST_F(PrintAPI, ListsAndPrintsWithoutSignIn) {
  Answer list = Call("GET", "/v1/printers");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.content_type, "application/json");
  EXPECT_EQ(list.j, json::parse(R"({"printers":[{"name":"Лаборатория","default":true}]})"));
  Answer bad = Call("POST", "/v1/print", R"({"printer":"Лаборатория","pages":[]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "пустой документ");
}

TEST_F(PrintAPI, BodyLimitIsThePrintRoutesOwn) {
  // Over 32 MiB: refused from the head, with the route's text.
  std::string over = HeadOnly("POST", "/v1/print", kPrintBodyLimit + 1);
  EXPECT_NE(over.find("HTTP/1.1 400"), std::string::npos) << over;
  EXPECT_NE(over.find(R"({"error":"не разобрать задание"})"), std::string::npos) << over;
  // The access check still comes first.
  std::string stranger = HeadOnly("POST", "/v1/print", kPrintBodyLimit + 1, "example.org");
  EXPECT_NE(stranger.find("HTTP/1.1 403"), std::string::npos) << stranger;
  // Other routes keep the server's default limit.
  std::string login = HeadOnly("POST", "/v1/login", (8 << 20) + 1);
  EXPECT_NE(login.find("HTTP/1.1 413"), std::string::npos) << login;

  // A 20 MiB job is read whole and printed.
  json req{{"printer", "Лаборатория"},
           {"pad", std::string(20 << 20, 'x')},
           {"pages", {page(solidJPEG(50, 70, "0000ff"))}},
           {"copies", 2}};
  Answer ok = Call("POST", "/v1/print", req.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.j, json::parse(R"({"ok":true})"));
  auto docs = spooler_.PrintedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].printer, "Лаборатория");
  EXPECT_EQ(docs[0].pages.size(), 2u);
}

}  // namespace
}  // namespace qel::clientengine
