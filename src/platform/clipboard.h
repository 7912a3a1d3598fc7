// The clipboard (OpenClipboard, EmptyClipboard, Get/SetClipboardData with global memory blocks,
// IsClipboardFormatAvailable, RegisterClipboardFormatW, GetClipboardSequenceNumber).
//
// Data are given in the Windows formats: 13 is UTF-16 text with its terminating zero, 15 a
// DROPFILES block, registered formats carry whatever their users put there ("PNG" a PNG file,
// "Preferred DropEffect" a u32). On Linux (platform/x11/x11.h) the clipboard is the X CLIPBOARD
// selection: text is UTF8_STRING, a file drop is text/uri-list, "PNG" is image/png; other
// registered formats stay inside the process that placed them. The process owns the selection
// while its data are on the clipboard and serves them from a thread of its own. Tests use
// platform/fake/fake_clipboard.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace qel::platform {

inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfHDrop = 15;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // GetClipboardSequenceNumber: changes with every change of the clipboard's content.
  virtual std::uint32_t SequenceNumber() = 0;
  virtual bool IsFormatAvailable(std::uint32_t format) = 0;
  // OpenClipboard without an owner window: fails while another opener holds it.
  virtual Error Open() = 0;
  virtual void Close() = 0;
  // The calls below need the clipboard open.
  virtual Error Empty() = 0;
  // The bytes of the format's block (GetClipboardData, GlobalLock, GlobalSize); an error when
  // the format is not there.
  virtual Result<Bytes> GetData(std::uint32_t format) = 0;
  // A new block with these bytes handed over as the format (GlobalAlloc, SetClipboardData).
  virtual Error SetData(std::uint32_t format, ByteView data) = 0;
  // RegisterClipboardFormatW: the same id for the same name, from 0xC000 on.
  virtual Result<std::uint32_t> RegisterFormat(std::string_view name) = 0;
};

// A clipboard of this session's desktop (on Linux the X display of $DISPLAY, from
// platform_x11shell); each call makes one of its own, which opens its connections at first use.
std::shared_ptr<Clipboard> NewSystemClipboard();
// Ends a clipboard of NewSystemClipboard before its process ends: its serving thread stops and
// is joined, then its connections close (what it placed leaves the clipboard). Calls made later
// fail; destroying the clipboard does the same.
void ShutdownSystemClipboard(Clipboard& cb);
// Places on the desktop's clipboard what place puts there, through a background process of its
// own, which stays to serve it until another program takes the clipboard (on Linux an X
// selection lives only as long as its owner); place's result, else the placement's. The calling
// process returns as soon as it is known. place runs in this process on a clipboard that only
// records. On Linux the background process is this program started again with one argument, for
// which IsHoldPlacedClipboardCall is true; its main hands it to HoldPlacedClipboard (the exit
// code) before reading any flag.
Error PlaceAndHoldOnSystemClipboard(const std::function<Error(Clipboard&)>& place);
bool IsHoldPlacedClipboardCall(std::string_view arg);
int HoldPlacedClipboard();

}  // namespace qel::platform
