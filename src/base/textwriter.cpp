#include "base/textwriter.h"

namespace qel {

Result<std::size_t> TextWriter::Write(ByteView b) {
  std::lock_guard lk(mu_);
  text_.append(reinterpret_cast<const char*>(b.data()), b.size());
  return b.size();
}

std::string TextWriter::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

bool TextWriter::Has(std::string_view needle) const {
  std::lock_guard lk(mu_);
  return text_.find(needle) != std::string::npos;
}

int TextWriter::Count(std::string_view needle) const {
  if (needle.empty()) return 0;
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto p = text_.find(needle); p != std::string::npos;
       p = text_.find(needle, p + needle.size()))
    ++n;
  return n;
}

}  // namespace qel
