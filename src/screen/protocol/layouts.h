// Binary payload layouts: displays, transfer policy, file lists, directory listings and the
// printer messages. Decoders never read past the payload: short input gives the zero values or
// the ErrUnexpectedEOF that each layout states. Every function here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace qel::screen {

// One display of MsgMonitors (8): 16 bytes on the wire.
struct DisplayInfo {
  int Index = 0;
  int X = 0, Y = 0;  // left and top edge in virtual-screen coordinates
  int Width = 0, Height = 0;
  int DPI = 0;  // 0 or less is written as 96
  bool Primary = false;
  bool Selected = false;  // the display that the stream shows
  bool operator==(const DisplayInfo&) const = default;
};

Bytes EncodeMonitors(const std::vector<DisplayInfo>& displays);  // at most 255 entries
std::vector<DisplayInfo> DecodeMonitors(ByteView b);

// File-transfer policy of MsgPolicy (13).
struct PolicyPayload {
  std::string Mode;           // "off", "both", "upload" or "download"
  std::int64_t MaxBytes = 0;  // largest allowed file size
  std::string Extensions;     // comma-separated, as configured
  bool operator==(const PolicyPayload&) const = default;
};

// The mode is cut to 32 bytes, the extension list to 1,024; a negative size is written as 0.
Bytes EncodePolicy(std::string_view mode, std::int64_t max_bytes, std::string_view extensions);
// Mode "off" and nothing else when the payload is too short for mode and size.
PolicyPayload DecodePolicy(ByteView b);

struct FileListEntry {
  std::string Name;
  std::int64_t Size = 0;
  bool operator==(const FileListEntry&) const = default;
};

// MsgFileList (15): at most 500 entries, names cut to 512 bytes.
Bytes EncodeFileList(const std::vector<FileListEntry>& files);
// Stops at the first entry that is cut short.
std::vector<FileListEntry> DecodeFileList(ByteView b);
// MsgFileOffer (33): the offer generation, then the file list.
Bytes EncodeFileOffer(std::uint32_t generation, const std::vector<FileListEntry>& files);

struct DirEntry {
  std::string Name;
  std::int64_t Size = 0;  // 0 for folders and drives
  bool Dir = false;
  bool Drive = false;
  std::int64_t Modified = 0;  // last write time, Unix seconds
  bool operator==(const DirEntry&) const = default;
};

struct FileDir {
  std::string Path;
  std::vector<DirEntry> Entries;
  bool Cut = false;       // the folder holds more visible entries than were listed
  std::string ReadError;  // why the folder could not be read (empty when it was)
  bool operator==(const FileDir&) const = default;
};

// MsgFileDir (36): path cut to 1,024 bytes, at most 500 entries, names cut to 512 bytes. A
// listing that was cut or could not be read ends with a flags byte (bit 0 cut) and the error
// text (cut to 512 bytes); readers that stop after the entries see a plain listing.
Bytes EncodeFileDir(std::string_view path, const std::vector<DirEntry>& entries, bool cut = false,
                    std::string_view error = {});
FileDir DecodeFileDir(ByteView b);

struct RedirectPrinter {
  std::string Name;
  bool Default = false;
  bool operator==(const RedirectPrinter&) const = default;
};

struct PrintRedirect {
  bool On = false;
  std::vector<RedirectPrinter> Printers;
};

// MsgPrintRedirect (39): the whole message is rejected with ErrUnexpectedEOF when it is 2 bytes
// or less, names more than 16 printers, has a name over 120 bytes or an entry cut short.
Result<PrintRedirect> DecodePrintRedirect(ByteView b);

// MsgPrintStatus (40): ok, on, then the error text (u16 length).
Bytes EncodePrintStatus(bool ok, bool on, std::string_view err);

// One chunk of MsgPrintPage (41).
struct PrintPage {
  std::uint32_t Job = 0;
  std::uint16_t Page = 0;
  std::uint16_t Pages = 0;
  std::uint32_t Offset = 0;  // of this chunk within the page's JPEG
  std::uint32_t Total = 0;   // size of the page's JPEG
  std::string Printer;
  std::uint16_t Copies = 1;  // 1..99
  ByteView Chunk;            // points into the decoded payload
};

// Rejected with ErrUnexpectedEOF under 18 bytes, with a name over 120 bytes or cut short.
Result<PrintPage> DecodePrintPage(ByteView b);

}  // namespace qel::screen
