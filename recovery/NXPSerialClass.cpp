#include "NXPSerialClass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "qTime.h"

// The position is the status code, so 7 gives INVALID_SECTOR and the order must stay. The last
// entry must sit at MAX_ERROR, because GetErrorText falls back on that index for a code it does
// not know.
const char* const NXPSerialClass::ERROR_TEXT[] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

const NXPSerialClass::SectorRow NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},       {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},       {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10},      {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14},      {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18},      {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22},      {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26},      {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, NO_SECTOR},
};

namespace {

// Waits and retries of the dialogue, in one place.
constexpr uint32 kEchoEmptyReads = 100;  // empty reads in all before an echo is given up
constexpr size_t kEchoDropLimit = 1024;  // stray bytes an echo may drop before it is given up
constexpr uint32 kStatusBudgetMs = 100;  // status lines
// Status of E and C: the chip erases or programs before it answers (up to about 105 ms
// for an erase on an LPC17xx), and a USB serial adapter adds its own latency.
constexpr uint32 kFlashStatusBudgetMs = 2000;
constexpr uint32 kLineBudgetMs = 100;       // data lines of N, J, K and R, and R's checksums
constexpr uint32 kChecksumBudgetMs = 2000;  // the ROM's answer to a write checksum
constexpr uint32 kResponseSlackMs = 20;     // added to the time a reply needs on the wire
constexpr size_t kResponseSkipLimit = 64;   // leading CR, LF and zero bytes a reply may skip
constexpr uint32 kPollSleepMs = 1;          // between two empty reads
constexpr uint32 kIdQuietMs = 20;           // after the four ID lines, a chip says no more
// Resume: what the ROM says to the end of a line it held must be over before the probe.
constexpr uint32 kDrainQuietMs = 50;
constexpr uint32 kDrainLimitMs = 500;  // a line that never falls quiet babbles

constexpr size_t kLineSize = 1024;  // status, checksum and data lines
constexpr size_t kIdLineSize = 32;  // lines of N, J and K
constexpr size_t kCommandSize = 64;
constexpr uint32 kUnlockCode = 23130;  // the code NXP publishes for the ISP unlock command
constexpr uint32 kRateIndexAbove = 2;  // 9600 for a request above the table
constexpr uint32 kSlowestRate = 2400;
const char kTerminator[] = "\r\n";

// Milliseconds n characters need at baud, with two for the terminator.
uint32 WAIT_TIME_MS(size_t n, uint32 baud) {
  // The rate is 0 until Connect has run; taking the slowest rate avoids a division by zero and
  // gives the longest wait.
  if (baud == 0) baud = kSlowestRate;
  // The added 1 makes up for the integer division. For 14 characters at 9600 baud: 16 * 9000 /
  // 9600 + 1 = 16 ms.
  return static_cast<uint32>((n + 2) * 9000 / baud + 1);
}

bool _logging(uint32 package) { return (Log::package_bitmask & package) != 0; }

// The bytes as "%02X" with a blank before every byte but the first.
std::string _hex(const uint8* bytes, size_t n) {
  std::string text;
  // Holds exactly a blank, two digits and the NUL.
  char one[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(one, sizeof one, "%s%02X", i ? " " : "", bytes[i]);
    text += one;
  }
  return text;
}

bool _printable(uint8 c) { return c >= 0x20 && c < 0x7F; }

// A byte as the log shows it in text: printable, or a blank.
char _shown(uint8 c) { return _printable(c) ? static_cast<char>(c) : ' '; }

// CR and LF as backslash escapes, other non-printable bytes as blanks.
std::string _escaped(const uint8* bytes, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == '\r')
      text += "\\r";
    else if (bytes[i] == '\n')
      text += "\\n";
    else
      text += _shown(bytes[i]);
  }
  return text;
}

std::string _blanked(const char* text) {
  std::string copy(text);
  for (char& c : copy) c = _shown(static_cast<uint8>(c));
  return copy;
}

void _dump(const char* head, const uint8* bytes, size_t n) {
  if (!_logging(DEBUG_NXPSerial_SR)) return;
  Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s]\n", head, _hex(bytes, n).c_str(), _escaped(bytes, n).c_str());
}

const uint8* _bytes(const char* text) { return reinterpret_cast<const uint8*>(text); }

// Follows the CR LF terminator through a line: the next state of the match.
// A byte that breaks a match is not tried again as a CR.
size_t _terminator_step(size_t matched, uint8 byte) {
  // Callers must stop once both characters matched, or the index would move on to the NUL of
  // kTerminator. CR CR LF does not count as an end: the second CR resets the match to 0, and the
  // LF then finds no CR before it.
  return byte == static_cast<uint8>(kTerminator[matched]) ? matched + 1 : 0;
}

// A line came: the read ended well and stored something.
bool _line_arrived(qErr read, size_t got) { return read == qErrNone && got > 0; }

// The code of a line that did not come: the read's, or a time-out when the budget
// went on skipped line feeds.
qErr _missing_line(qErr read) { return read != qErrNone ? read : qErrTimeout; }

// One command with a status line: the write's code, the line read's code, whether
// the status says success, and the line.
struct StatusReply {
  qErr written = qErrNone;
  qErr read = qErrNone;
  bool success = false;
  // One byte more than the size passed to GetLine, which puts its NUL behind a full line.
  char line[kLineSize + 1] = {};
};

StatusReply _status_command(NXPSerialClass& nxp, const char* text, uint32 budgetMs = kStatusBudgetMs) {
  StatusReply reply;
  reply.written = nxp.SendCommand(text, 0);
  if (reply.written != qErrNone) return reply;
  size_t n = 0;
  reply.read = nxp.GetLine(reply.line, kLineSize, &n, budgetMs);
  reply.success = reply.line[nxp.GetErrorIndex(n)] == '0';
  return reply;
}

// A line of the ID or the part number: 1 to 10 decimal digits within 32 bits, then
// CR LF, nothing else.
struct Word {
  bool valid = false;
  uint32 value = 0;
};

Word _decimal_word(const char* line) {
  Word word;
  uint64 value = 0;
  size_t digits = 0;
  for (; line[digits] >= '0' && line[digits] <= '9'; ++digits) {
    if (digits == 10) return word;
    value = value * 10 + static_cast<uint64>(line[digits] - '0');
  }
  if (digits == 0 || strcmp(line + digits, kTerminator) != 0 || value > 0xFFFFFFFFull) return word;
  word.valid = true;
  word.value = static_cast<uint32>(value);
  return word;
}

// Reads and drops what comes until nothing has come for quietMs: true then; false when
// that cannot happen within limitMs (so any byte at all when both are equal), or the
// port failed.
bool _falls_quiet(qStream* stream, uint32 quietMs, uint32 limitMs) {
  const uint64 start = qTime_GetMSTicks();
  uint64 lastByte = start;
  for (;;) {
    const uint64 now = qTime_GetMSTicks();
    if (now - lastByte >= quietMs) return true;
    uint8 byte = 0;
    const qErr read = qStream_Read(stream, &byte, 1);
    if (read == qErrNone) {
      lastByte = qTime_GetMSTicks();
      if (lastByte - start + quietMs >= limitMs) return false;
    } else if (read == qErrNotReady) {
      qTime_MSSleep(kPollSleepMs);
    } else {
      return false;
    }
  }
}

// A command with a status line: the write's code, or qErrParam when the status is
// not success. Failed writes are logged; refusals, with the name of their code, when
// logRefusal is set, under refusalPackage; prefix leads both lines.
qErr _checked_command(NXPSerialClass& nxp, const char* text, bool logRefusal, const char* prefix = "",
                      uint32 refusalPackage = DEBUG_NXPSerial, uint32 budgetMs = kStatusBudgetMs) {
  StatusReply reply = _status_command(nxp, text, budgetMs);
  if (reply.written != qErrNone) {
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix, text,
             qError_GetErrorText(reply.written));
    return reply.written;
  }
  if (reply.success) return qErrNone;
  if (logRefusal)
    Log::log(refusalPackage, "%sError response ==>[%s]\n", prefix, NXPSerialClass::GetErrorText(reply.line));
  return qErrParam;
}

// Prepare, Erase and CopyToFlash log their refusals; Unlock, SetEcho and SetBaudRate do not.
qErr _flash_command(NXPSerialClass& nxp, const char* text, uint32 budgetMs = kStatusBudgetMs) {
  return _checked_command(nxp, text, true, "", DEBUG_NXPSerial, budgetMs);
}
qErr _plain_command(NXPSerialClass& nxp, const char* text) { return _checked_command(nxp, text, false); }

// W and R: a count that is 0 or not a multiple of 4 gives qErrParam unsent; then the
// command and its status line.
qErr _transfer_command(NXPSerialClass& nxp, char letter, uint32 address, uint32 count, const void* data,
                       const char* prefix, uint32 refusalPackage) {
  // The pointer is only tested for null here. Write passes its source and Read its destination,
  // and both move the bytes themselves after the status line.
  if (count == 0 || count % 4 != 0 || data == nullptr) return qErrParam;
  char text[kCommandSize];
  snprintf(text, sizeof text, "%c %u %u\r\n", letter, address, count);
  return _checked_command(nxp, text, true, prefix, refusalPackage);
}

// N, J and K: the status line is read and ignored, then lines of up to 32 bytes.
// Each line holds what came (empty when nothing did); the result is the code of the
// first line that did not come, and no line is awaited after it.
struct DataLines {
  qErr result = qErrNone;
  char line[4][kIdLineSize + 1] = {};
};

DataLines _data_command(NXPSerialClass& nxp, const char* text, size_t count) {
  DataLines lines;
  StatusReply reply = _status_command(nxp, text);
  if (reply.written != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, qError_GetErrorText(reply.written));
    lines.result = reply.written;
    return lines;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t n = 0;
    const qErr read = nxp.GetLine(lines.line[i], kIdLineSize, &n, kLineBudgetMs);
    // A line cut off by the budget or by a port failure carries a read code other than qErrNone,
    // so it counts as missing even if some of its bytes were stored.
    if (!_line_arrived(read, n)) {
      // Wipes such a partial line, so that callers convert it to 0 and not to a truncated number.
      lines.line[i][0] = '\0';
      lines.result = _missing_line(read);
      break;
    }
  }
  return lines;
}

double _percent(uint32 part, uint32 whole) { return whole ? 100.0 * part / whole : 0.0; }

}  // namespace

NXPSerialClass::NXPSerialClass() : stream(nullptr), echo(true), baud(0), state(0), port{}, deviceSerial{} {}

NXPSerialClass::~NXPSerialClass() {
  Disconnect();
  state = 28;
}

qErr NXPSerialClass::Connect(const char* name, uint32 rate) {
  Disconnect();
  if (name == nullptr) name = "";
  uint32 index = 0;
  while (qStream_SerialRate(index) != 0 && qStream_SerialRate(index) < rate) ++index;
  if (qStream_SerialRate(index) == 0) index = kRateIndexAbove;
  baud = qStream_SerialRate(index);
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%u(%u)\n", name, index, baud);
  const qErr created = qStream_CreateSerial(name, index, 0, 0, 0, &stream);
  if (created != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", name, qError_GetErrorText(created));
    return created;
  }
  snprintf(port, sizeof port, "%s", name);
  return qErrNone;
}

qErr NXPSerialClass::Disconnect() {
  if (stream != nullptr) qStream_Destroy(&stream);
  return qErrNone;
}

// Writes raw text and returns the write's code alone; a missing or wrong echo does not show in the
// result. Unlike SendCommand it takes the echo choice from the caller, which Sync and ExecuteFrom
// use to leave the echo unread here.
qErr NXPSerialClass::Send(const char* text, bool withEcho) {
  if (text == nullptr) return qErrParam;
  const size_t length = strlen(text);
  _dump("Sending:[", _bytes(text), length);
  const qErr written = qStream_Write(stream, _bytes(text), length);
  if (written != qErrNone)
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(written));
  // Awaits all but the last character. The length test keeps the subtraction from wrapping on
  // empty text.
  if (withEcho && length > 0) GetEcho(text, length - 1, nullptr);
  return written;
}

// A positive waitMs sleeps between the write and the echo read. As in Send, the result is the
// write's code; a bad echo is only logged, and the status line that follows decides about the
// command.
qErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
  if (text == nullptr) return qErrParam;
  const size_t length = strlen(text);
  if (_logging(DEBUG_NXPSerial_SR)) {
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(_bytes(text), length).c_str(),
             _blanked(text).c_str());
  }
  const qErr written = qStream_Write(stream, _bytes(text), length);
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    qTime_MSSleep(static_cast<uint64>(waitMs));
  }
  if (written != qErrNone)
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(written));
  if (echo && length > 0) {
    size_t matched = 0;
    GetEcho(text, length - 1, &matched);
    // For "N\r\n" the length is 3, GetEcho is asked for 2 characters, and a full match gives 2 + 1
    // == 3. The LF stays in the stream and GetLine skips it.
    if (matched + 1 != length) {
      Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", int(matched), int(length));
    }
  }
  if (written != qErrNone) Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", text);
  return written;
}

// Matches the incoming bytes in order against the text and drops each one that differs, so
// leftovers of an earlier line do not spoil the match. It ends on a full match, a port failure,
// 100 empty reads or 1024 dropped bytes. The result is only the code of the last read, so callers
// that need to know whether the echo was complete must look at matchedOut.
qErr NXPSerialClass::GetEcho(const char* text, size_t count, size_t* matchedOut) {
  size_t matched = 0;
  if (matchedOut != nullptr) *matchedOut = 0;
  if (text == nullptr) return qErrParam;
  const size_t length = strlen(text);
  if (count > length) count = length;  // the echo of what was sent, never past it
  if (_logging(DEBUG_NXPSerial_E)) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", _hex(_bytes(text), length).c_str(), int(count));
  }
  Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  qErr result = qErrNone;
  uint32 empty = 0;
  size_t dropped = 0;
  while (matched < count && empty < kEchoEmptyReads && dropped < kEchoDropLimit) {
    uint8 byte = 0;
    result = qStream_Read(stream, &byte, 1);
    if (result == qErrNotReady) {
      ++empty;
      qTime_MSSleep(kPollSleepMs);
      Log::log(DEBUG_NXPSerial_E, ".");
      continue;
    }
    if (result != qErrNone) break;  // the port failed: nothing more will come
    const uint8 expected = static_cast<uint8>(text[matched]);
    if (byte == expected) {
      ++matched;
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
    } else {
      ++dropped;
      Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, expected);
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  if (matchedOut != nullptr) *matchedOut = matched;
  return result;
}

// Sleeps once for the time the expected bytes need on the wire, then reads until the limit, a
// terminator or the first read that fails. An empty read is not retried here, so the sleep is what
// gives the reply time to arrive. The bytes taken before a failure stay in buf and are counted in
// got.
qErr NXPSerialClass::Response(char* buf, size_t size, size_t* got, const char* expected,
                              size_t expectedLength) {
  size_t taken = 0;
  if (got != nullptr) *got = 0;
  if (buf == nullptr || size == 0) return qErrParam;
  size_t limit = expected != nullptr ? expectedLength : size - 1;
  // No NUL is written here: a caller that treats buf as text must zero it beforehand, and this
  // limit keeps the last byte of it untouched.
  if (limit > size - 1) limit = size - 1;  // room for the caller's NUL
  const size_t expectedSize = expected != nullptr ? strlen(expected) : 0;
  const uint32 wait = WAIT_TIME_MS(expectedLength, baud) + kResponseSlackMs;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %u, %u ms]\n", int(expectedLength), baud,
           wait);
  qTime_MSSleep(wait);

  qErr result = qErrNone;
  size_t terminator = 0;
  size_t skipped = 0;
  while (taken < limit && terminator < TERMINATION_SIZE) {
    uint8 byte = 0;
    result = qStream_Read(stream, &byte, 1);
    if (result != qErrNone) {
      Log::log(DEBUG_NXPSerial_E, ".");
      break;
    }
    // Steps over the line feed that a preceding echo read left behind. Skipped bytes do not count
    // towards the limit, so they have a bound of their own: the 64th ends the read with
    // qErrOverrun.
    if (taken == 0 && (byte == '\n' || byte == '\r')) {
      Log::log(DEBUG_NXPSerial_E,
               byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
      if (++skipped >= kResponseSkipLimit) {
        result = qErrOverrun;
        break;
      }
      continue;
    }
    // Zero bytes are dropped as long as at most two bytes are stored; from the fourth position on
    // they are kept as data.
    if (taken <= 2 && byte == 0) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      if (++skipped >= kResponseSkipLimit) {
        result = qErrOverrun;
        break;
      }
      continue;
    }
    // A mismatch is logged and the byte is stored all the same; comparing the whole reply is left
    // to the caller.
    if (taken < expectedSize && byte != static_cast<uint8>(expected[taken])) {
      const uint8 want = static_cast<uint8>(expected[taken]);
      Log::log(DEBUG_NXPSerial,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               int(taken), byte, _shown(byte), _shown(want), want);
    }
    terminator = _terminator_step(terminator, byte);
    buf[taken++] = static_cast<char>(byte);
  }
  _dump("Response: [", _bytes(buf), taken);
  if (got != nullptr) *got = taken;
  return result;
}

// Reads up to and including CR LF, polling while the stream is empty. buf must hold size + 1
// bytes, since a full line gets its NUL at buf[size]. The budget counts sleeps of 1 ms rather than
// clock time, and received bytes do not use it up. A line that fills size without a terminator
// still ends with qErrNone.
qErr NXPSerialClass::GetLine(char* buf, size_t size, size_t* got, uint32 budgetMs) {
  size_t stored = 0;
  if (got != nullptr) *got = 0;
  if (buf == nullptr) return qErrParam;
  qErr result = qErrNone;
  size_t terminator = 0;
  bool lastWasTerminator = false;
  uint32 used = 0;
  while (stored < size && terminator < TERMINATION_SIZE && used < budgetMs) {
    uint8 byte = 0;
    result = qStream_Read(stream, &byte, 1);
    if (result == qErrNotReady) {
      qTime_MSSleep(kPollSleepMs);
      Log::log(DEBUG_NXPSerial_E, ".");
      ++used;
      continue;
    }
    if (result != qErrNone) break;  // the port failed: nothing more will come
    // The LF of an echo or of an earlier line would otherwise become the first byte of this one.
    // Each skipped LF costs one unit of the budget, so a stream of nothing but line feeds still
    // ends.
    if (byte == '\n' && stored == 0) {
      Log::log(DEBUG_NXPSerial_E, ",");
      qTime_MSSleep(kPollSleepMs);
      ++used;
      continue;
    }
    buf[stored++] = static_cast<char>(byte);
    terminator = _terminator_step(terminator, byte);
    lastWasTerminator = terminator > 0;
  }
  buf[stored] = '\0';
  if (_logging(DEBUG_NXPSerial_SR)) {
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
             _hex(_bytes(buf), stored).c_str(), _escaped(_bytes(buf), stored).c_str(), int(stored),
             lastWasTerminator ? "term" : "non-term", qError_GetErrorText(result));
  }
  if (got != nullptr) *got = stored;
  return result;
}

// Position of the character in front of the terminator: "0\r\n" has length 3 and gives 0. Without
// echo, or for a line of at most 2 bytes, it is 0, which also keeps the subtraction from wrapping.
uint8 NXPSerialClass::GetErrorIndex(size_t length) const {
  return (echo && length > 2) ? static_cast<uint8>(length - 1 - TERMINATION_SIZE) : 0;
}

// Opening handshake: "?" is answered by "Synchronized", which is sent back and confirmed with OK,
// then the crystal frequency goes out and is confirmed too. The echo is read explicitly through
// Response, hence the false in each Send. A failed first read ends the handshake; texts that
// differ are logged, and otherwise the code of the last read is returned.
qErr NXPSerialClass::Sync() {
  static const char kSynchronized[] = "Synchronized\r\n";
  static const char kOK[] = "OK\r\n";
  char reply[kLineSize + 1] = {};
  size_t got = 0;
  Send("?", false);
  qErr result = Response(reply, kLineSize, &got, kSynchronized, 14);
  if (result != qErrNone) {
    Log::log(DEBUG_NXPSerial,
             "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             kSynchronized, reply);
    return result;
  }
  if (strncmp(reply, kSynchronized, 14) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", kSynchronized);
  }
  Send(kSynchronized, false);
  // Response stores no NUL, so without clearing, a shorter reply would be followed by the tail of
  // the previous one.
  memset(reply, 0, sizeof reply);
  // Takes 13 of the 14 characters, up to the CR. The LF is left for the next Response, which
  // ignores it as a leading byte.
  Response(reply, kLineSize, &got, kSynchronized, 13);  // the echo
  memset(reply, 0, sizeof reply);
  Response(reply, kLineSize, &got, kOK, 4);
  if (strncmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOK);
  }
  char crystal[kCommandSize];
  // Adding a half before the cast rounds to the nearest integer instead of cutting off.
  snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
  Send(crystal, false);
  memset(reply, 0, sizeof reply);
  Response(reply, kLineSize, &got, crystal, strlen(crystal) - 1);  // the echo
  memset(reply, 0, sizeof reply);
  result = Response(reply, kLineSize, &got, kOK, 4);
  return result;
}

qErr NXPSerialClass::Unlock() {
  char text[kCommandSize];
  snprintf(text, sizeof text, "U %u\r\n", kUnlockCode);
  return _plain_command(*this, text);
}

// The command itself is still echoed or not according to the old setting, so the flag may change
// only after the device has accepted it. On a refusal the flag and the device stay in step.
qErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  char text[kCommandSize];
  snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
  const qErr result = _plain_command(*this, text);
  if (result == qErrNone) echo = on;
  return result;
}

// Only tells the device. The stream and the baud field keep the rate chosen in Connect, and
// Response goes on computing its waits from that field.
qErr NXPSerialClass::SetBaudRate(uint32 rate) {
  char text[kCommandSize];
  snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
  return _plain_command(*this, text);
}

// Both sector numbers are inclusive, so equal values name a single sector. The ROM wants this
// command before each Erase or CopyToFlash on those sectors.
qErr NXPSerialClass::Prepare(uint32 first, uint32 last) {
  if (last < first) return qErrParam;
  char text[kCommandSize];
  snprintf(text, sizeof text, "P %u %u\r\n", first, last);
  return _flash_command(*this, text);
}

qErr NXPSerialClass::Erase(uint32 first, uint32 last) {
  if (last < first) return qErrParam;
  char text[kCommandSize];
  snprintf(text, sizeof text, "E %u %u\r\n", first, last);
  return _flash_command(*this, text, kFlashStatusBudgetMs);
}

qErr NXPSerialClass::CopyToFlash(uint32 flashAddress, uint32 ramAddress, uint32 count) {
  if (flashAddress % 256 != 0) return qErrParam;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return qErrParam;
  char text[kCommandSize];
  snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return _flash_command(*this, text, kFlashStatusBudgetMs);
}

// Reads neither echo nor status, so the result says only whether the command was written, not
// whether the code started.
qErr NXPSerialClass::ExecuteFrom(uint32 address) {
  char text[kCommandSize];
  snprintf(text, sizeof text, "G %u T\r\n", address);
  return Send(text, false);
}

qErr NXPSerialClass::GetDeviceID() {
  for (uint32& word : deviceSerial) word = 0;
  const StatusReply status = _status_command(*this, "N\r\n");
  if (status.written != qErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [N\r\n] [%s]\n", qError_GetErrorText(status.written));
    return status.written;
  }
  if (status.line[0] == '\0') return _missing_line(status.read);
  if (strcmp(status.line, "0\r\n") != 0) {
    Log::log(DEBUG_NXPSerial, "GetDeviceID() unexpected status [%s]\n", status.line);
    return qErrParam;
  }
  uint32 words[4] = {};
  for (uint32& word : words) {
    char line[kIdLineSize + 1] = {};
    size_t n = 0;
    const qErr read = GetLine(line, kIdLineSize, &n, kLineBudgetMs);
    if (!_line_arrived(read, n)) return _missing_line(read);
    const Word parsed = _decimal_word(line);
    if (!parsed.valid) {
      Log::log(DEBUG_NXPSerial, "GetDeviceID() unexpected line [%s]\n", line);
      return qErrIO;
    }
    word = parsed.value;
  }
  if (!_falls_quiet(stream, kIdQuietMs, kIdQuietMs)) {  // more than four lines: a babbling line
    Log::log(DEBUG_NXPSerial, "GetDeviceID() more than four lines\n");
    return qErrIO;
  }
  for (size_t i = 0; i < 4; ++i) deviceSerial[i] = words[i];
  return qErrNone;
}

qErr NXPSerialClass::Resume() {
  // A CR LF ends whatever line the ROM holds: the "?" of a sync it no longer needs, or
  // bytes that reached it garbled at another rate.
  const qErr written = qStream_Write(stream, _bytes(kTerminator), TERMINATION_SIZE);
  if (written != qErrNone) return written;
  if (!_falls_quiet(stream, WAIT_TIME_MS(TERMINATION_SIZE, baud) + kDrainQuietMs, kDrainLimitMs)) {
    Log::log(DEBUG_NXPSerial, "Resume() the line does not fall quiet\n");
    return qErrIO;
  }
  static const char kProbe[] = "J\r\n";
  _dump("Sending:[", _bytes(kProbe), strlen(kProbe));
  const qErr probed = qStream_Write(stream, _bytes(kProbe), strlen(kProbe));
  if (probed != qErrNone) return probed;
  char line[kIdLineSize + 1] = {};
  size_t n = 0;
  qErr read = GetLine(line, kIdLineSize, &n, kStatusBudgetMs);
  if (!_line_arrived(read, n)) return _missing_line(read);
  const bool echoed = strcmp(line, kProbe) == 0;
  if (echoed) {
    read = GetLine(line, kIdLineSize, &n, kStatusBudgetMs);
    if (!_line_arrived(read, n)) return _missing_line(read);
  }
  if (strcmp(line, "0\r\n") != 0) return qErrIO;
  read = GetLine(line, kIdLineSize, &n, kLineBudgetMs);
  if (!_line_arrived(read, n)) return _missing_line(read);
  if (!_decimal_word(line).valid) return qErrIO;
  echo = echoed;
  Log::log(DEBUG_NXPSerial, "Resume() the ROM is in command mode, echo %d\n", echoed ? 1 : 0);
  return qErrNone;
}

qErr NXPSerialClass::GetPartNumber(int64* out) {
  if (out == nullptr) return qErrParam;
  const DataLines lines = _data_command(*this, "J\r\n", 1);
  *out = strtol(lines.line[0], nullptr, 0);
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*out));
  return lines.result;
}

qErr NXPSerialClass::GetBootLoaderVersion(uint8* first, uint8* second) {
  if (first == nullptr || second == nullptr) return qErrParam;
  const DataLines lines = _data_command(*this, "K\r\n", 2);
  *first = static_cast<uint8>(strtol(lines.line[0], nullptr, 0));
  *second = static_cast<uint8>(strtol(lines.line[1], nullptr, 0));
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *first, *second);
  return lines.result;
}

// Sends blocks of up to LINES_PER_CHECKSUM lines, each block followed by the sum of its raw bytes.
// sent runs ahead of acknowledged within a block; OK pulls acknowledged up, RESEND sets sent back.
// The retries are counted over the whole transfer and not renewed per block.
qErr NXPSerialClass::Write(uint32 ramAddress, uint32 count, const uint8* data) {
  const qErr taken = _transfer_command(*this, 'W', ramAddress, count, data, "Write() ", DEBUG_NXPSerial_SR);
  if (taken != qErrNone) return taken;

  uint32 sent = 0;
  uint32 acknowledged = 0;
  uint32 lines = 0;
  uint32 retries = MAX_READ_RETRY;
  qErr result = qErrNone;
  // Length character, NUL and four characters for each started group of three bytes; 45 bytes
  // would need 2 + 4 * 15 = 62.
  char line[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3)];
  char reply[kLineSize + 1];
  while (sent < count && result == qErrNone) {
    const uint32 n = count - sent < MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
    uuencode(line, data + sent, n);
    result = Send(line, echo);
    // With echo on, the previous Send left the last character of the data line unread. This one
    // waits for the CR and drops that character on the way; the LF it leaves is dropped by the
    // next echo in turn.
    if (result == qErrNone) result = Send(kTerminator, echo);
    if (result != qErrNone) break;
    sent += n;
    ++lines;
    // A block closes when it is full or when the data ends, so a short last block gets its
    // checksum too.
    if (lines < LINES_PER_CHECKSUM && sent < count) continue;

    const uint32 checksum = sum(data + acknowledged, sent - acknowledged);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%u)\n", checksum, sent - acknowledged);
    char checksumLine[kCommandSize];
    snprintf(checksumLine, sizeof checksumLine, "%u\r\n", checksum);
    result = Send(checksumLine, echo);
    if (result != qErrNone) break;
    const uint64 start = qTime_GetMSTicks();
    size_t got = 0;
    // The read's code is not needed: a reply that did not come is an empty text, matches neither
    // answer and ends the transfer with qErrIO.
    GetLine(reply, kLineSize, &got, kChecksumBudgetMs);
    Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n", int(qTime_GetMSTicks() - start + 1));
    if (strcmp(reply, "OK\r\n") == 0) {
      acknowledged = sent;
      Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", sent, count,
               _percent(sent, count));
    } else if (strcmp(reply, "RESEND\r\n") == 0) {
      // Counts down before testing, so a limit of 3 would allow two resends and give up at the
      // third request.
      if (--retries > 0) {
        sent = acknowledged;
      } else {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        result = qErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
      result = qErrIO;
    }
    lines = 0;
  }
  return result;
}

// Mirror image of Write: decodes lines straight into out, compares the sum of the bytes since the
// last confirmed block with the ROM's line, and answers OK or RESEND. On an error out may already
// hold bytes of a block that was never confirmed.
qErr NXPSerialClass::Read(uint32 address, uint32 count, uint8* out) {
  const qErr taken = _transfer_command(*this, 'R', address, count, out, "", DEBUG_NXPSerial);
  if (taken != qErrNone) return taken;

  uint32 got = 0;
  uint32 acknowledged = 0;
  uint32 lines = 0;
  uint32 retries = MAX_READ_RETRY;
  qErr result = qErrNone;
  char line[kLineSize + 1];
  while (got < count && result == qErrNone) {
    size_t n = 0;
    qErr read = GetLine(line, kLineSize, &n, kLineBudgetMs);
    if (!_line_arrived(read, n)) {
      Log::log(DEBUG_NXPSerial, "Read() no data line [%s]\n", qError_GetErrorText(_missing_line(read)));
      result = _missing_line(read);
      break;
    }
    // Passing the room that is left keeps a line that claims too many bytes from running past out;
    // uudecode then returns 0 and the read stops.
    const uint32 decoded = uudecode(out + got, count - got, line);
    if (decoded == 0) {  // no progress: a ROM repeating such lines would hold the read for ever
      Log::log(DEBUG_NXPSerial, "Read() unexpected data line [%s]\n", line);
      result = qErrIO;
      break;
    }
    got += decoded;
    ++lines;
    if (lines < LINES_PER_CHECKSUM && got < count) continue;

    read = GetLine(line, kLineSize, &n, kLineBudgetMs);
    if (!_line_arrived(read, n)) {
      Log::log(DEBUG_NXPSerial, "Read() no checksum line [%s]\n", qError_GetErrorText(_missing_line(read)));
      result = _missing_line(read);
      break;
    }
    const uint32 checksum = static_cast<uint32>(strtol(line, nullptr, 0));
    if (checksum == sum(out + acknowledged, got - acknowledged)) {
      Send("OK\r\n", false);
      if (echo) {  // without echo there is nothing to take back, and the next line is data
        char reply[kLineSize + 1] = {};
        size_t taken = 0;
        // Between blocks only "OK\r" is taken, as GetLine skips the LF before the next data line.
        // After the last block no such read follows, so all 4 characters are taken.
        Response(reply, kLineSize, &taken, "OK\r\n", got < count ? 3 : 4);
      }
      acknowledged = got;
      Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", got, count,
               _percent(got, count));
    } else if (--retries > 0) {
      Send("RESEND\r\n", echo);
      // The repeated block is decoded over the rejected one, at the same place in out.
      got = acknowledged;
    } else {
      result = qErrTimeout;
    }
    lines = 0;
  }
  return result;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
  if (line == nullptr) return ERROR_TEXT[MAX_ERROR];
  const long code = strtol(line, nullptr, 0);
  return (code >= 0 && code <= static_cast<long>(MAX_ERROR)) ? ERROR_TEXT[code] : ERROR_TEXT[MAX_ERROR];
}

// Maps six bits to a printable character: 1 to 63 become '!' to '_', while 0 becomes a backquote,
// so that no line contains a blank.
char NXPSerialClass::uuchar(uint32 value) {
  value &= 63;
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

// Turns each three bytes into four characters behind a length character: 43 61 74 becomes "#0V%T".
// A last group that is short is filled with zero bits but still written in full. n must stay below
// 64, since uuchar keeps only six bits, and out needs 2 characters plus 4 per started group.
uint32 NXPSerialClass::uuencode(char* out, const uint8* data, uint32 n) {
  if (out == nullptr) return 0;
  size_t o = 0;
  out[o++] = uuchar(n);
  for (uint32 i = 0; i < n; i += 3) {
    const uint32 b0 = data[i];
    const uint32 b1 = i + 1 < n ? data[i + 1] : 0;
    const uint32 b2 = i + 2 < n ? data[i + 2] : 0;
    const uint32 group = b0 << 16 | b1 << 8 | b2;
    out[o++] = uuchar(group >> 18);
    out[o++] = uuchar(group >> 12);
    out[o++] = uuchar(group >> 6);
    out[o++] = uuchar(group);
  }
  out[o] = '\0';
  return n;
}

// Returns the number of bytes the length character announces, or 0 when that exceeds room. Both a
// blank and a backquote decode to 0. Whatever follows the last needed group, such as the CR LF, is
// not looked at.
uint32 NXPSerialClass::uudecode(uint8* out, uint32 room, const char* line) {
  if (out == nullptr || line == nullptr) return 0;
  // For '#' this gives 35 - 32 = 3. An empty line gives (0 - 32) & 63 = 32, and with enough room
  // the result is then 32 zero bytes.
  const uint32 count = (static_cast<uint8>(line[0]) - 32u) & 63u;
  if (count > room) return 0;
  const char* p = line[0] != '\0' ? line + 1 : line;  // an empty line has ended already
  uint32 stored = 0;
  while (stored < count) {
    uint32 group = 0;
    for (int k = 0; k < 4; ++k) {
      if (p[k] == '\0') {
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
        memset(out + stored, 0, count - stored);  // what did not come is never stale memory
        // The full count is returned for a line that ended early, so Read goes on and leaves it to
        // the block's checksum to judge the zeros.
        return count;
      }
      group = group << 6 | ((static_cast<uint8>(p[k]) - 32u) & 63u);
    }
    p += 4;
    // Stops at count inside the last group, which leaves out the bytes the encoder added as
    // filling.
    for (int k = 0; k < 3 && stored < count; ++k) out[stored++] = static_cast<uint8>(group >> (16 - 8 * k));
  }
  return count;
}

// Plain byte sum, as used in the checksum lines: FF and 01 give 256. A null pointer gives 0.
uint32 NXPSerialClass::sum(const uint8* data, uint32 n) {
  uint32 total = 0;
  for (uint32 i = 0; data != nullptr && i < n; ++i) total += data[i];
  return total;
}

// Rounds up to the next length CopyToFlash accepts: 300 gives 512, and 0 gives 256. Above 4096 the
// value comes back unchanged, and CopyToFlash then refuses it with qErrParam.
uint32 NXPSerialClass::CopyLength(uint32 n) {
  if (n <= 256) return 256;
  if (n <= 512) return 512;
  if (n <= 1024) return 1024;
  if (n <= 4096) return 4096;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", n);
  return n;
}

// Address 0x12345 lies 0x2345 into the 32 KiB sector at 0x10000 and gives 16. From 0x80000 on no
// row fits and the closing row's number 30 comes back, which callers must treat as outside the
// flash.
uint32 NXPSerialClass::SectorFromAddress(uint32 address) {
  const SectorRow* row = NXP_LPC17XX_sectors;
  for (; row->size != 0; ++row) {
    if (address >= row->first && address - row->first < row->size) return row->number;
  }
  return row->number;
}
