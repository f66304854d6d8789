// Client of the In-System-Programming bootloader in the ROM of NXP LPC17xx chips,
// over a serial port: autobaud sync, ISP commands as ASCII lines, status and data
// lines read back, RAM data moved as uuencoded lines with a checksum every 20 lines.
//
// Every operation returns a qErr code and never throws. Reads poll the port, which
// never waits (single-byte reads, 1 ms sleeps between empty ones), and every wait
// has a budget, so a silent or babbling ROM cannot hold a call for ever.
// One object belongs to one thread at a time; it holds no lock.
#ifndef NXPSERIALCLASS_H
#define NXPSERIALCLASS_H

#include <cstddef>

#include "qError.h"
#include "qStream.h"
#include "qTypes.h"

class NXPSerialClass {
 public:
  // One row of the flash layout; a row of size 0 ends the table.
  struct SectorRow {
    uint32 first;
    uint32 size;
    uint32 number;
  };

  // Names of the ISP return codes 0 to 19, then "Unknown error".
  static const char* const ERROR_TEXT[];
  static constexpr uint32 MAX_ERROR = 20;  // index of the last entry of ERROR_TEXT
  // Crystal announced during Sync, in MHz; sent in kHz (14746).
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;
  static constexpr uint32 MAX_BYTES_PER_LINE = 45;  // data bytes per uuencoded line
  static constexpr uint32 LINES_PER_CHECKSUM = 20;  // data lines between checksums
  static constexpr uint32 MAX_READ_RETRY = 3;       // RESEND budget of one Write or Read
  // RAM at which a chunk is staged before it is copied to flash.
  static constexpr uint32 WRITE_ADDRESS = 0x10001000;
  // Sectors 0-15 of 4 KB from 0, sectors 16-29 of 32 KB from 0x10000, then {0xFFFFFFFF, 0, 30}.
  static const SectorRow NXP_LPC17XX_sectors[];
  static constexpr size_t TERMINATION_SIZE = 2;  // CR LF

  // Unconnected, echo on, state 0.
  NXPSerialClass();
  // Closes the port; state becomes 28.
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens port (closing a stream that is open) at the first rate of the platform's
  // table (qStream_SerialRate: 2400 to 230400) that is at least rate; above 230400,
  // 9600. baud becomes that table rate even when the open fails. 8 data bits, no
  // parity, one stop bit. Returns qStream_CreateSerial's code: qErrNotFound for a
  // missing port, qErrPermission, qErrIO. On success port holds the name.
  qErr Connect(const char* port, uint32 rate);
  // Closes the stream when one is open; returns qErrNone.
  qErr Disconnect();

  // Autobaud handshake: "?", "Synchronized", then the crystal frequency. Returns the
  // code of the last reply read: qErrNotReady when the ROM did not answer within the
  // wait computed from the rate. Texts that differ from the expected ones are only
  // logged.
  qErr Sync();
  // Takes up a ROM that is in command mode already (a sync of an earlier session; it no
  // longer answers "?"): ends the line it may hold with CR LF, drops what comes back
  // until the line is quiet, then asks for the part ID ("J") and expects its echo or
  // none, status 0 and one decimal line. qErrNone then, and echo says whether the ROM
  // echoed. Otherwise echo is left as it was: the read's code when a line did not come
  // (qErrNotReady for silence), qErrIO for any other reply or a line that never falls
  // quiet, a failed write's code.
  qErr Resume();

  // Commands answered by a status line. qErrParam when the line is not success (a
  // missing line included) or, for the range and copy commands, when the arguments
  // are refused before anything is sent; a failed write returns its code.
  // Status lines get 100 ms, but those of Erase and CopyToFlash 2 s: the chip erases
  // or programs first.
  qErr Unlock();          // "U 23130"
  qErr SetEcho(bool on);  // "A 1" or "A 0"; success sets echo
  // "B rate 1": the ROM answers at the old rate and then listens at the new one; the
  // port keeps its own rate until the next Connect.
  qErr SetBaudRate(uint32 rate);
  qErr Prepare(uint32 first, uint32 last);  // refused when last < first
  qErr Erase(uint32 first, uint32 last);    // refused when last < first
  // Refused unless flashAddress is a multiple of 256 and count is 256, 512, 1024 or 4096.
  qErr CopyToFlash(uint32 flashAddress, uint32 ramAddress, uint32 count);

  // Writes count bytes (non-zero, a multiple of 4) to RAM as uuencoded lines, with a
  // checksum after every 20 lines and after the last. "RESEND" sends the lines since
  // the last "OK" again; the third RESEND of one call ends it with qErrTimeout. Any
  // other checksum reply (none included, after 2 s) gives qErrIO. qErrParam for a
  // bad count or a refused command.
  qErr Write(uint32 ramAddress, uint32 count, const uint8* data);
  // Reads count bytes (non-zero, a multiple of 4) into out, answering each checksum
  // with "OK" or, on a mismatch, "RESEND"; the third mismatch gives qErrTimeout. A
  // data or checksum line that does not arrive within its budget ends the read with
  // the read's code (qErrNotReady when nothing came); a line that holds no byte, or
  // more than are still due, gives qErrIO. qErrParam for a bad count or a refused
  // command.
  qErr Read(uint32 address, uint32 count, uint8* out);
  // Starts the code at address in Thumb mode ("G address T"); reads nothing back.
  qErr ExecuteFrom(uint32 address);

  // Reads the chip's unique ID ("N") into deviceSerial, first line into word 0. The
  // reply must be the status "0" and exactly four lines of decimal digits within 32
  // bits, and then nothing. On any failure deviceSerial is all zeros: a line that does
  // not arrive within its budget gives the read's code (qErrNotReady when nothing
  // came), another status qErrParam, any other line, or a fifth, qErrIO.
  qErr GetDeviceID();
  // Reads the part identification number ("J"); *out is 0 when no line came, and the
  // result is then the read's code. qErrParam for a NULL out.
  qErr GetPartNumber(int64* out);
  // Reads the two boot code version numbers ("K") in reply order, as GetPartNumber.
  qErr GetBootLoaderVersion(uint8* first, uint8* second);

  // Writes text whole; with echo true takes back its echo but for the last character.
  qErr Send(const char* text, bool echo);
  // Writes a command line, sleeps waitMs when above 0, and takes back its echo but
  // for the last character when echo is set. Echo trouble is only logged.
  qErr SendCommand(const char* text, int waitMs);
  // Reads single bytes until count bytes of text came back in order, 100 empty reads
  // in all, or 1024 bytes that do not match were dropped; *matched (may be NULL)
  // gets the number matched. Returns the code of the last read.
  qErr GetEcho(const char* text, size_t count, size_t* matched);
  // Sleeps the time the reply needs at this rate (plus 20 ms), then takes what is
  // there: at most expectedLength bytes (size - 1 without an expected text, and never
  // more than size - 1), up to and including CR LF, stopping at the first empty read,
  // whose code it returns. A leading CR or LF and zero bytes among the first three
  // are skipped; the 64th skipped byte ends the reply with qErrOverrun. Adds no NUL:
  // callers zero buf first.
  qErr Response(char* buf, size_t size, size_t* got, const char* expected, size_t expectedLength);
  // Reads one line of at most size bytes, CR LF included, into buf (which holds
  // size + 1 bytes: the line is NUL-terminated). Empty reads and a leading LF spend
  // 1 ms of budgetMs each. Returns the last read's code: qErrNone when the line
  // ended on its terminator or filled size bytes.
  qErr GetLine(char* buf, size_t size, size_t* got, uint32 budgetMs);
  // Position of the return code's digit in a status line of length bytes: the
  // character before CR LF with echo on and length > 2, else 0.
  uint8 GetErrorIndex(size_t length) const;

  // Name of the return code in a status line (strtol, base 0); "Unknown error"
  // outside 0..MAX_ERROR and for NULL.
  static const char* GetErrorText(const char* line);
  // Writes the uuencoded line of n bytes into out: the length character, 4 characters
  // per 3 bytes (the last group padded with zeros), a NUL; out holds at least
  // 2 + 4 * ((n + 2) / 3) bytes. Returns n.
  static uint32 uuencode(char* out, const uint8* data, uint32 n);
  // Decodes one uuencoded line into out and returns the count its first character
  // gives; a count above room decodes nothing and returns 0. A line that ends before
  // its count is decoded logs "Error buffer overrun" and leaves the rest of the count
  // zero. Returns 0 for a NULL argument.
  static uint32 uudecode(uint8* out, uint32 room, const char* line);
  // The uuencode character of the low 6 bits of value; the grave accent for 0.
  static char uuchar(uint32 value);
  // The 32-bit sum of the n bytes.
  static uint32 sum(const uint8* data, uint32 n);
  // The copy size covering n bytes: 256, 512, 1024 or 4096; above 4096, n itself.
  static uint32 CopyLength(uint32 n);
  // The sector holding address; NO_SECTOR when none does.
  static constexpr uint32 NO_SECTOR = 30;  // one past the last of the chip's 30 sectors
  static uint32 SectorFromAddress(uint32 address);

  qStream* stream;         // the serial stream, owned; NULL while not connected
  bool echo;               // whether the ROM echoes what it receives
  uint32 baud;             // the rate in use, to time replies
  int32 state;             // 0, 28 once destroyed
  char port[2048];         // port of the last successful Connect
  uint32 deviceSerial[4];  // the last unique ID read
};

#endif
