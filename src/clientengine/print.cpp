#include "clientengine/print.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <new>
#include <spanstream>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "jpeg444/jpeg444.h"

namespace qel::clientengine {

namespace {

using ojson = nlohmann::ordered_json;
using Reply = std::pair<int, std::string>;

constexpr std::string_view kTooManyPages = "слишком много страниц";
constexpr std::string_view kNoPrinter = "принтер недоступен";
constexpr std::string_view kEmptyDocument = "пустой документ";
constexpr std::string_view kBadPage = "не разобрать страницу";
constexpr std::string_view kPageTooLarge = "страница слишком большая";
constexpr std::string_view kJobTooLarge = "задание слишком большое";
constexpr std::string_view kNoDC = "не открыть принтер";
constexpr std::string_view kDocRefused = "принтер не принял документ";
constexpr std::string_view kPageRefused = "принтер не принял страницу";
constexpr std::string_view kHostQueueSuffix = " (этот компьютер)";
constexpr std::string_view kDocName = "QEL";
constexpr int kMinPrintable = 100;
// A DEVMODE shorter than this is treated as none.
constexpr std::size_t kMinDevMode = 188;

Reply failure(std::string_view text) {
  return {400, DumpJson(ojson{{"error", text}})};
}

// A decoded page: 3 bytes per pixel, R, G, B, rows from top to bottom.
struct pageImage {
  int width = 0, height = 0;
  std::unique_ptr<std::uint8_t[]> rgb;
};

struct tjHandle {
  tjhandle h = tjInitDecompress();
  ~tjHandle() {
    if (h) tjDestroy(h);
  }
};

// Decodes a page whose declared size was admitted; a decoder that reads another size, and
// warnings (a truncated or damaged picture), count as failures.
std::optional<pageImage> decodePage(tjhandle tj, const Bytes& jpeg, const jpeg444::Size& ps) {
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (!tj || tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace) ||
      w != ps.width || h != ps.height) {
    return std::nullopt;
  }
  pageImage img{w, h, {}};
  std::size_t n = std::size_t(w) * std::size_t(h);
  try {
    if (colorspace != TJCS_CMYK && colorspace != TJCS_YCCK) {
      img.rgb = std::make_unique_for_overwrite<std::uint8_t[]>(n * 3);
      if (tjDecompress2(tj, jpeg.data(), jpeg.size(), img.rgb.get(), w, 0, h, TJPF_RGB,
                        TJFLAG_STOPONWARNING) != 0) {
        return std::nullopt;
      }
      return img;
    }
    // CMYK pages come out as the inverted samples that Adobe's writers store.
    auto cmyk = std::make_unique_for_overwrite<std::uint8_t[]>(n * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), cmyk.get(), w, 0, h, TJPF_CMYK,
                      TJFLAG_STOPONWARNING) != 0) {
      return std::nullopt;
    }
    img.rgb = std::make_unique_for_overwrite<std::uint8_t[]>(n * 3);
    for (std::size_t i = 0; i < n; i++) {
      unsigned k = cmyk[i * 4 + 3];
      for (int c = 0; c < 3; c++) img.rgb[i * 3 + c] = std::uint8_t(cmyk[i * 4 + c] * k / 255);
    }
    return img;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

struct printRequest {
  std::string printer;
  std::vector<Bytes> pages;
  std::int64_t copies = 0;
};

// The request as the first JSON value of the body; nullopt when it is not one.
std::optional<printRequest> parseRequest(std::string_view body) {
  nlohmann::json j;
  try {
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object() && !j.is_null()) return std::nullopt;
  printRequest r;
  if (ReadField(j, "printer", r.printer) || ReadField(j, "copies", r.copies)) return std::nullopt;
  const nlohmann::json* pages = j.is_object() ? FindField(j, "pages") : nullptr;
  if (pages && !pages->is_null()) {
    if (!pages->is_array()) return std::nullopt;
    for (const auto& p : *pages) {
      if (p.is_null()) {
        r.pages.emplace_back();
        continue;
      }
      if (!p.is_string()) return std::nullopt;
      auto bytes = Base64Decode(p.get_ref<const std::string&>());
      if (!bytes) return std::nullopt;
      r.pages.push_back(std::move(*bytes));
    }
  }
  return r;
}

int pageOrientation(const pageImage& p) {
  return p.width > p.height ? platform::kLandscape : platform::kPortrait;
}

// Draws a page fitted into the printable area; the 24-bit picture is built for this draw only.
void drawFitted(platform::PrintDC& dc, const pageImage& img, int W, int H) {
  int w = img.width, h = img.height;
  if (w < 1 || h < 1) return;
  std::size_t row = (std::size_t(w) * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> dib(row * std::size_t(h), 0);
  for (int y = 0; y < h; y++) {
    const std::uint8_t* src = img.rgb.get() + std::size_t(y) * std::size_t(w) * 3;
    std::uint8_t* dst = dib.data() + std::size_t(y) * row;
    for (int x = 0; x < w; x++, src += 3, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  platform::BitmapInfoHeader bih;
  bih.bi_width = w;
  bih.bi_height = -h;
  PageRect r = FitPage(w, h, W, H);
  (void)dc.StretchDIBits(r.x, r.y, r.width, r.height, 0, 0, w, h, dib, bih, platform::kDibRgbColors,
                         platform::kSrcCopy);
}

// Prints the decoded pages as one document of collated copies (each a run of all pages).
Reply drawPages(platform::PrintSpooler& spooler, const std::string& printer,
                const std::vector<pageImage>& pages, int copies) {
  std::optional<Bytes> devmode;
  if (auto dm = spooler.PrinterDevMode(printer); dm && dm->size() >= kMinDevMode) {
    devmode = std::move(*dm);
  }
  int current = pageOrientation(pages.front());
  if (devmode) platform::SetDevModeOrientation(*devmode, current);
  auto made = spooler.CreatePrintDC(printer, devmode ? &*devmode : nullptr);
  if (!made) return failure(made.error().Message());
  std::unique_ptr<platform::PrintDC> dc = std::move(*made);
  if (!dc) return failure(kNoDC);
  (void)dc->SetStretchBltMode(platform::kHalftone);
  if (dc->StartDoc(kDocName) <= 0) return failure(kDocRefused);
  bool failed = false;
  for (int c = 0; c < copies && !failed; c++) {
    for (const auto& page : pages) {
      int want = pageOrientation(page);
      if (want != current && devmode) {
        platform::SetDevModeOrientation(*devmode, want);
        if (dc->ResetDC(*devmode)) {
          (void)dc->SetStretchBltMode(platform::kHalftone);
          current = want;
        }
      }
      int W = dc->GetDeviceCaps(platform::kHorzRes), H = dc->GetDeviceCaps(platform::kVertRes);
      if (W < kMinPrintable || H < kMinPrintable || dc->StartPage() <= 0) {
        failed = true;
        break;
      }
      drawFitted(*dc, page, W, H);
      (void)dc->EndPage();
    }
  }
  (void)dc->EndDoc();
  if (failed) return failure(kPageRefused);
  return {200, DumpJson(ojson{{"ok", true}})};
}

}  // namespace

bool SkipLocalPrinter(std::string_view name) {
  if (name.ends_with(kHostQueueSuffix)) return true;
  std::string lower = ToLowerText(name);
  for (std::string_view word :
       {"pdf", "xps", "fax", "onenote", "anydesk", "nomachine", "перенаправ"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::vector<LocalPrinter>> ListLocalPrinters(platform::PrintSpooler& spooler) {
  auto names = spooler.LocalPrinters();
  if (!names) return std::nullopt;
  std::string def = spooler.DefaultPrinter();
  std::vector<LocalPrinter> out;
  for (const auto& n : *names) {
    if (n.empty() || SkipLocalPrinter(n)) continue;
    out.push_back({n, !def.empty() && n == def});
  }
  return out;
}

PageRect FitPage(int w, int h, int W, int H) {
  std::int64_t dw = W, dh = std::int64_t(h) * W / w;
  if (dh > H) {
    dw = std::int64_t(w) * H / h;
    dh = H;
  }
  return {int((W - dw) / 2), int((H - dh) / 2), int(dw), int(dh)};
}

std::pair<int, std::string> PrintersRoute(platform::PrintSpooler& spooler) {
  auto list = ListLocalPrinters(spooler);
  ojson printers = nullptr;
  if (list) {
    printers = ojson::array();
    for (const auto& p : *list)
      printers.push_back(ojson{{"name", p.name}, {"default", p.is_default}});
  }
  return {200, DumpJson(ojson{{"printers", printers}})};
}

std::pair<int, std::string> PrintRoute(platform::PrintSpooler& spooler, std::string_view body) {
  if (body.size() > kPrintBodyLimit) return failure(kBadPrintJob);
  auto req = parseRequest(body);
  if (!req) return failure(kBadPrintJob);
  if (req->pages.size() > kMaxPrintPages) return failure(kTooManyPages);
  std::string printer(TrimSpaceASCII(req->printer));
  if (printer.empty() || SkipLocalPrinter(printer)) return failure(kNoPrinter);
  if (req->pages.empty()) return failure(kEmptyDocument);

  // Every page's declared size is held to the limits before the first page is decoded.
  std::vector<jpeg444::Size> sizes;
  std::uint64_t job_pixels = 0;
  for (const auto& jpeg : req->pages) {
    auto ps = jpeg444::DeclaredSize(jpeg);
    if (!ps) return failure(kBadPage);
    std::uint64_t pixels = std::uint64_t(ps->width) * std::uint64_t(ps->height);
    if (pixels > kMaxPagePixels) return failure(kPageTooLarge);
    job_pixels += pixels;
    if (job_pixels > kMaxJobPixels) return failure(kJobTooLarge);
    sizes.push_back(*ps);
  }
  tjHandle tj;
  std::vector<pageImage> pages;
  for (std::size_t i = 0; i < req->pages.size(); i++) {
    auto img = decodePage(tj.h, req->pages[i], sizes[i]);
    if (!img) return failure(kBadPage);
    Bytes().swap(req->pages[i]);  // the JPEG is no longer needed
    pages.push_back(std::move(*img));
  }
  int copies = int(std::clamp<std::int64_t>(req->copies, 1, kMaxPrintCopies));
  return drawPages(spooler, printer, pages, copies);
}

}  // namespace qel::clientengine
