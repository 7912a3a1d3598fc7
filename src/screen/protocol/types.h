// Message types of the screen stream and the protocol's named constants.
#pragma once

#include <cstdint>

namespace qel::screen {

// Message types (the first byte of every frame). H→V host to viewer, V→H viewer to host.
inline constexpr std::uint8_t MsgFrame = 1;           // H→V u16 w, u16 h, JPEG of the frame
inline constexpr std::uint8_t MsgMouse = 2;           // V→H pointer event
inline constexpr std::uint8_t MsgKey = 3;             // V→H virtual key up/down
inline constexpr std::uint8_t MsgHello = 4;           // H→V u16 w, u16 h of the display
inline constexpr std::uint8_t MsgQuality = 5;         // V→H stream width, quality, fps
inline constexpr std::uint8_t MsgClipboard = 6;       // both: clipboard text
inline constexpr std::uint8_t MsgDisplayMode = 7;     // V→H switch or restore display mode
inline constexpr std::uint8_t MsgMonitors = 8;        // H→V display list
inline constexpr std::uint8_t MsgSelectMonitor = 9;   // V→H display index
inline constexpr std::uint8_t MsgFileMeta = 10;       // both: start of a file transfer
inline constexpr std::uint8_t MsgFileChunk = 11;      // both: file data
inline constexpr std::uint8_t MsgFileAck = 12;        // both: transfer status
inline constexpr std::uint8_t MsgPolicy = 13;         // H→V file-transfer policy
inline constexpr std::uint8_t MsgFileListReq = 14;    // V→H empty
inline constexpr std::uint8_t MsgFileList = 15;       // H→V file list
inline constexpr std::uint8_t MsgFileGet = 16;        // V→H name of a file to fetch
inline constexpr std::uint8_t MsgKeyInput = 17;       // V→H key by kind (VK, scan, Unicode)
inline constexpr std::uint8_t MsgHostStatus = 18;     // H→V HostStatus JSON
inline constexpr std::uint8_t MsgCapabilities = 19;   // both: Capabilities JSON
inline constexpr std::uint8_t MsgFrameV2 = 20;        // H→V H.264 envelope
inline constexpr std::uint8_t MsgInputAck = 21;       // H→V InputAck JSON
inline constexpr std::uint8_t MsgStreamStats = 22;    // H→V StreamStatsMessage JSON
inline constexpr std::uint8_t MsgCursor = 23;         // H→V CursorMessage JSON
inline constexpr std::uint8_t MsgSpecial = 24;        // V→H special key sequence
inline constexpr std::uint8_t MsgFrameRects = 25;     // H→V changed rectangles as JPEG pieces
inline constexpr std::uint8_t MsgWindows = 26;        // both: window list request / reply
inline constexpr std::uint8_t MsgSelectWindow = 27;   // V→H window handle as decimal text
inline constexpr std::uint8_t MsgPicture = 28;        // H→V {"id": handle}
inline constexpr std::uint8_t MsgStartMenu = 29;      // both: start-menu request / reply
inline constexpr std::uint8_t MsgLaunchApp = 31;      // V→H shortcut path
inline constexpr std::uint8_t MsgCloseWindow = 32;    // V→H window handle as decimal text
inline constexpr std::uint8_t MsgFileOffer = 33;      // H→V offer generation + file list
inline constexpr std::uint8_t MsgFileTake = 34;       // V→H accept, offer generation
inline constexpr std::uint8_t MsgFileBrowse = 35;     // V→H browse kind, name
inline constexpr std::uint8_t MsgFileDir = 36;        // H→V directory listing
inline constexpr std::uint8_t MsgFileFetch = 37;      // V→H name in the browsed folder
inline constexpr std::uint8_t MsgFilePut = 38;        // V→H upload into the browsed folder
inline constexpr std::uint8_t MsgPrintRedirect = 39;  // V→H printer redirection request
inline constexpr std::uint8_t MsgPrintStatus = 40;    // H→V ok, on, error text
inline constexpr std::uint8_t MsgPrintPage = 41;      // H→V chunk of a printed page
inline constexpr std::uint8_t MsgDecoderWait = 42;    // V→H text, only logged
inline constexpr std::uint8_t MsgPaintStats = 43;     // V→H key=value words
inline constexpr std::uint8_t MsgPing = 44;           // both: empty
inline constexpr std::uint8_t MsgPong = 45;           // both: empty
// The carrier's own delivery records, never handed to a stream's reader (older readers drop
// them as unknown types): the count of the peer's data frames delivered so far, and the number
// of the next data frame on the connection it arrives on (both u64 big-endian).
inline constexpr std::uint8_t MsgCarrierAck = 46;
inline constexpr std::uint8_t MsgCarrierSeq = 47;

// Largest payload a reader accepts (inclusive).
inline constexpr std::uint32_t MaxFramePayload = 8 * 1024 * 1024;
// Largest JPEG picture payload a host sends (MsgFrame, MsgFrameRects): 1 KiB under what a
// reader accepts; a larger one is dropped.
inline constexpr std::uint32_t MaxJPEGFramePayload = MaxFramePayload - 1024;

inline constexpr int ScreenProtocolVersion = 2;
inline constexpr int MaxClipboardBytes = 262144;
inline constexpr int MaxFileNameBytes = 512;
inline constexpr int MaxFileChunk = 262144;
inline constexpr int MaxRedirectPrinters = 16;
inline constexpr int MaxPrinterNameBytes = 120;
inline constexpr int PrintPageChunk = 204800;

inline constexpr std::uint8_t MonitorFlagPrimary = 1;
inline constexpr std::uint8_t MonitorFlagSelected = 2;

inline constexpr std::uint8_t FileToHost = 1;
inline constexpr std::uint8_t FileToViewer = 2;

inline constexpr std::uint8_t FileAckAccept = 0;
inline constexpr std::uint8_t FileAckDeny = 1;
inline constexpr std::uint8_t FileAckChunk = 2;
inline constexpr std::uint8_t FileAckDone = 3;
inline constexpr std::uint8_t FileAckError = 4;

inline constexpr std::uint8_t KeyKindVK = 1;
inline constexpr std::uint8_t KeyKindScan = 2;
inline constexpr std::uint8_t KeyKindUnicode = 3;

inline constexpr std::uint8_t KeyFlagDown = 1;
inline constexpr std::uint8_t KeyFlagExtended = 2;

inline constexpr std::uint8_t MouseMove = 0;
inline constexpr std::uint8_t MouseDown = 1;
inline constexpr std::uint8_t MouseUp = 2;
inline constexpr std::uint8_t MouseWheel = 3;

inline constexpr std::uint8_t DisplayRestore = 0;
inline constexpr std::uint8_t DisplayMatch = 1;

inline constexpr std::uint8_t BrowseDesktop = 0;
inline constexpr std::uint8_t BrowseEnter = 1;
inline constexpr std::uint8_t BrowseUp = 2;
inline constexpr std::uint8_t BrowseDrives = 3;

inline constexpr std::uint8_t SpecialCAD = 1;

// Cursor kinds of CursorMessage.
inline constexpr std::uint8_t CursorArrow = 0;
inline constexpr std::uint8_t CursorIBeam = 1;
inline constexpr std::uint8_t CursorWait = 2;
inline constexpr std::uint8_t CursorCross = 3;
inline constexpr std::uint8_t CursorSizeNWSE = 4;
inline constexpr std::uint8_t CursorSizeNESW = 5;
inline constexpr std::uint8_t CursorSizeWE = 6;
inline constexpr std::uint8_t CursorSizeNS = 7;
inline constexpr std::uint8_t CursorSizeAll = 8;
inline constexpr std::uint8_t CursorNo = 9;
inline constexpr std::uint8_t CursorHand = 10;
inline constexpr std::uint8_t CursorAppStarting = 11;
inline constexpr std::uint8_t CursorHelp = 12;
inline constexpr std::uint8_t CursorNone = 13;
inline constexpr std::uint8_t CursorUpArrow = 14;
inline constexpr std::uint8_t CursorCustom = 15;

}  // namespace qel::screen
