#include "screen/print/print_testutil.h"

#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qel::screen::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qel-print-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  fs::path p = dir.path() / "a.zip";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(s);
      zip_discard(z);
      throw std::runtime_error("zip_file_add");
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return readFile(p);
}

std::string xpsWithCopies(const std::string& copies) {
  std::vector<std::pair<std::string, std::string>> e = {
      {"[Content_Types].xml", "<Types/>"},
      {"FixedDocumentSequence.fdseq", "<FixedDocumentSequence/>"},
  };
  if (!copies.empty()) {
    e.push_back({"Metadata/Job_PT.xml",
                 "<psf:PrintTicket><psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">"
                 "<psf:Value>" +
                     copies + "</psf:Value></psf:ParameterInit></psf:PrintTicket>"});
  }
  return makeZip(e);
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("write " + p.string());
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qel::screen::testing
