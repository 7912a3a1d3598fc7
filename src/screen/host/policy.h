// The file-transfer policy of a tunnel and the helper pipe's name for log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::screen {

// The file-transfer policy of one tunnel.
struct TransferPolicy {
  std::string Mode;  // "off", "both", "upload", "download"
  std::int64_t MaxBytes = 0;
  std::string Exts;  // comma-separated allowed extensions; empty = any

  bool AllowsUpload() const;
  bool AllowsDownload() const;
  bool AllowsSize(std::int64_t n) const;
  bool AllowsName(std::string_view name) const;
  bool operator==(const TransferPolicy&) const = default;
};

// Mode trimmed and lower-cased ("" is "both", unknown modes are "off"); max bytes defaults to
// 50 MiB except for an explicit "off" with 0; extensions trimmed.
TransferPolicy NormalizeTransferPolicy(std::string_view mode, std::int64_t max_bytes,
                                       std::string_view exts);

// The session helper's pipe name for log lines: the agent pipe base with ".s<session>" unless
// the session id is 0 or unknown.
std::string helperPipeHint(std::uint32_t session_id);
std::string helperPipeHint();

}  // namespace qel::screen
