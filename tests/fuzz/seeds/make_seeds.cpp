// Writes the seed corpus of each fuzz target from valid inputs:
//   fuzz_make_seeds tests/fuzz/corpus
// The files are committed; run it again only when a target's input layout changes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "VraxWriter.h"

using vxtest::VraxWriter;

namespace {

// Byte sequences are built in memory and written as one file per seed under the directory given on
// the command line. Each group function lays out the bytes in the order its fuzz target consumes
// them, then passes them to _seed, the single place that touches the disk. main must set g_root
// before the first group runs, because _seed builds its paths from it. The groups write to
// different target directories, so their order among themselves does not matter.
std::filesystem::path g_root;

// With tests/fuzz/corpus as the root, target base64 and name text give
// tests/fuzz/corpus/base64/seed-text. Names must be unique within a target, since two equal ones
// address the same path.
void _seed(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(g_root / target);
  VraxWriter::WriteBytes((g_root / target / ("seed-" + name)).string(), bytes);
}

std::vector<uint8_t> _text(const std::string& s) { return {s.begin(), s.end()}; }

// The left operand is taken by value, so a shared prefix such as file or expect stays unchanged
// and can start several seeds.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void _vrax() {
  // Fingerprint key, serial, pattern length, wrap flag; then the file, or the payload to wrap.
  const std::vector<uint8_t> file = {1,  2,  3,  4,  5,  6,    7,    8,    9,    10, 11,
                                     12, 13, 14, 15, 16, 0x12, 0x34, 0x56, 0x78, 4,  0};
  // Same 22-byte head, but with the last byte, the wrap flag, set to 1.
  std::vector<uint8_t> payload = file;
  payload.back() = 1;
  std::vector<uint8_t> firmware(256);
  // The product wraps modulo 256, so i = 37 gives 259 - 256 = 3. As 7 is odd, the 256 bytes are
  // all different.
  for (size_t i = 0; i < firmware.size(); i++) firmware[i] = static_cast<uint8_t>(i * 7);
  const VraxWriter full = VraxWriter()
                              .Loader(0x20000000, {0x10, 0x20, 0x30, 0x40})
                              .Firmware(0, firmware)
                              .Offsets(0x40, 0x80)
                              .Descriptor("1234", "2.1.7", "12345678", "VX-100")
                              .EntryAddress(0x00000101);
  _seed("vrax_file", "full", file + full.File());
  _seed("vrax_file", "firmware-only", file + VraxWriter().Firmware(0x1000, firmware).File());
  _seed("vrax_file", "empty", file + VraxWriter().File());
  _seed("vrax_file", "count-mismatch", file + VraxWriter().Firmware(0, firmware).Count(3).File());
  _seed("vrax_file", "payload-full", payload + full.Payload());
  _seed("vrax_file", "payload-descriptor",
        payload + VraxWriter()
                      .Firmware(0x1000, {1, 2, 3, 4, 5, 6, 7, 8})
                      .Offsets(0x1002, 0x1000)
                      .Descriptor("7", "1.0.0", "00000001", "VX")
                      .Payload());
}

void _settings() {
  const std::string file =
      "CREATED_TIME=Sat Dec 19 04:00:00 2026\nUPDATED_TIME=Sat Dec 19 04:10:00 2026\n"
      "# a comment\n  serverUrl = https://updates.example/cgi/u\n #hidden=1\nbaud=115200\nmask=0x0000FF00\n";
  // There is no 0xFF here, so the target takes the whole text as the file and makes no setter
  // calls.
  _seed("settings_file", "file", _text(file));
  // After 0xFF, 0xFE separates key from value and also one pair from the next, so the pieces must
  // stay even in number: these four make two Add calls.
  _seed("settings_file", "file-and-setters",
        _text(file) + std::vector<uint8_t>{0xFF} + _text("storeDir") + std::vector<uint8_t>{0xFE} +
            _text("/var/lib/updater") + std::vector<uint8_t>{0xFE} + _text("#key") +
            std::vector<uint8_t>{0xFE} + _text("value"));
}

void _packets() {
  // Expected reply: module 2, command 40, option 3, index 1, sequence 0, 64 bytes of room.
  const std::vector<uint8_t> expect = {2, 40, 3, 1, 0, 64};
  // The second byte of each packet counts the bytes after it: 4 covers 40, 3, 1, 7. Change it
  // together with the payload, or the following packets are split at the wrong place.
  _seed("packet_grammar", "replies",
        expect + std::vector<uint8_t>{
                     2, 4, 40, 3, 1,    7,                            // one byte
                     2, 5, 40, 3, 1,    0x12, 0x34,                   // two bytes
                     2, 7, 40, 3, 1,    1,    2,    3,    4,          // four bytes
                     2, 4, 40, 3, 0x81, 5,                            // error
                     2, 2, 0,  1,                                     // heartbeat
                     2, 8, 40, 3, 1,    'a',  'b',  'c',  'd', 0x80,  // bytes, more
                     2, 6, 40, 3, 1,    'e',  'f',  0x01,             // bytes, last
                 });
  _seed("packet_grammar", "stream-sample",
        expect + std::vector<uint8_t>{2, 13, 40, 3, 0x41, 1, 0, 0, 0, 1, 0, 0, 0, 2, 9});
  _seed("packet_grammar", "resync", expect + std::vector<uint8_t>{0, 0, 2, 0, 0, 3, 2, 3, 40, 3, 1});
}

void _streams() {
  // op, gap, room, delimiter, 0xFF, bytes.
  const std::vector<uint8_t> lines = _text("ok\r\n12345\r\n1.2.3\r\n");
  // The first byte, modulo 4, selects the read operation, so the four seeds cover all of them. The
  // 0xFF is needed even without a delimiter, otherwise stream bytes would be taken as one.
  _seed("stream_records", "records", std::vector<uint8_t>{0, 3, 16, '\r', '\n', 0xFF} + lines);
  // The explicit length 8 keeps both NULs; built from the literal alone, the string would end
  // after "one".
  _seed("stream_records", "cstrings",
        std::vector<uint8_t>{1, 0, 16, 0xFF} + _text(std::string("one\0two\0", 8)));
  _seed("stream_records", "cstring-records", std::vector<uint8_t>{2, 2, 12, '\n', 0xFF} + lines);
  _seed("stream_records", "blocks", std::vector<uint8_t>{3, 5, 4, 0xFF} + lines);
}

void _command_lines() {
  // Joins the words with one NUL between them and none at the end, so {"-q", "-s", "-f"} becomes 8
  // bytes. The program name is left out because the target supplies it.
  auto words = [](const std::vector<std::string>& ws) {
    std::string s;
    for (size_t i = 0; i < ws.size(); i++) s += (i ? std::string(1, '\0') : "") + ws[i];
    return _text(s);
  };
  _seed("command_line", "update", words({"-U", "-s", "12345678", "-f", "image.vrax", "-t", "1"}));
  _seed("command_line", "serial", words({"-D", "-t", "3", "-i", "/dev/ttyUSB0", "-b", "115200", "-m", "2"}));
  _seed("command_line", "builds", words({"-B", "-s", "0A0B0C0D", "-u", "https://host/cgi/u", "-d", "store"}));
  _seed("command_line", "log", words({"-G", "-l", "log.txt", "-k", "FF", "-e", "-X", "1", "-Z", "2", "-n"}));
  _seed("command_line", "help", words({"--help"}));
  _seed("command_line", "errors", words({"-q", "-s", "-f"}));
}

void _server() {
  // Byte 0: request (0 ping .. 4 recovery), status 200.
  _seed("server_replies", "ping", std::vector<uint8_t>{0} + _text("ok\n"));
  _seed("server_replies", "query", std::vector<uint8_t>{1} + _text("ok\r\n1234\r\nVX100-FW\r\n"));
  _seed("server_replies", "build",
        std::vector<uint8_t>{2} + _text("ok\n") + _text("dnJheAEBeJxjYGBgYAAAAAUAAQ==\n"));
  _seed("server_replies", "list",
        std::vector<uint8_t>{3} + _text("ok\n100;1.2.3\n101;2.0.0\n102;\n\n99;x.y\n"));
  _seed("server_replies", "recovery", std::vector<uint8_t>{4} + _text("ok\n0A0B0C0D\n0x1234\n"));
  // The byte is 27: the target takes 27 % 5 = 2, the build download, as the request and 27 >> 3 =
  // 3, status 404, as the answer.
  _seed("server_replies", "not-found", std::vector<uint8_t>{3 | (3 << 3)} + _text("missing\n"));
}

void _versions() {
  // Each text is its own literal because "\0" directly followed by a digit would be read as a
  // longer octal escape. Build 102 has an empty version.
  static const char kList[] =
      "100\0"
      "1.2.3\0"
      "101\0"
      "2.0.0\0"
      "102\0"
      "\0"
      "103\0"
      "1.10.0\0"
      "104\0"
      "300.1.1\0"
      "105\0"
      "1..2\0";
  // Subtracting 1 drops only the terminator the language adds; the NUL written after the last
  // version stays.
  _seed("version_sort", "list", _text(std::string(kList, sizeof kList - 1)));
}

void _base64() {
  _seed("base64", "text", _text("aGVsbG8gd29ybGQ="));
  _seed("base64", "padded", _text("YQ=="));
}

void _discovery() {
  // Source address, a 16-byte TCP/IP reply, an 8-digit USB serial, a sharing server's record.
  std::vector<uint8_t> seed = {127,  0,    0, 1, 16, 1, 2, 0x50, 0x24, 0x78, 0x56,
                               0x34, 0x12, 0, 0, 0,  0, 7, 0,    0,    0};
  // The 8 is the text length. The closing 0 has its lowest bit clear, so the target parses all
  // eight digits; an odd value would leave off the last.
  seed = seed + std::vector<uint8_t>{8} + _text("0A0B0C0D") + std::vector<uint8_t>{0};
  // The target takes only whole records of sizeof(linkSpec), so a shorter one would be ignored.
  // Bytes not set below stay zero.
  std::vector<uint8_t> record(128);
  record[0] = 4;     // QETHER
  record[4] = 0x78;  // serial number
  record[24] = 127;
  record[27] = 1;
  record[28] = 0x61;
  record[29] = 0x26;
  _seed("discovery_datagrams", "answers", seed + record);
}

void _sdp() {
  // steer (bit 0: serial), image size / 16, then replies as length byte and bytes.
  std::vector<uint8_t> hidStatus = {3, 0x12, 0x34, 0x34, 0x12, 4, 0xF0, 0xF0, 0xF0, 0xF0};
  // Zero padding brings the report to 70 bytes; the status word stays at bytes 6 to 9, behind the
  // 6-byte HID head.
  hidStatus.resize(70);
  std::vector<uint8_t> hidComplete = hidStatus;
  for (size_t i = 6; i < 10; i++) hidComplete[i] = 0x88;
  // The length must fit in one byte, so a reply can have at most 255 bytes.
  auto reply = [](const std::vector<uint8_t>& r) { return std::vector<uint8_t>{uint8_t(r.size())} + r; };
  // One byte is consumed per report sent, and a low nibble of 0x0F would make the sending fail.
  // The same 0 read as a reply length means an empty answer, so the order of the pieces decides
  // its meaning.
  const std::vector<uint8_t> write = {0};
  // Size byte 80 gives an image of 80 * 16 = 1280 bytes.
  _seed("sdp_replies", "hid",
        std::vector<uint8_t>{0, 80} + reply(hidStatus) + write + write + std::vector<uint8_t>{0} + write +
            std::vector<uint8_t>{0} + reply(hidComplete) + write + reply(hidStatus) + reply(hidStatus) +
            reply(hidStatus) + reply(hidStatus));
  // Serial replies have a 4-byte head and no padding, so the status word fills bytes 4 to 7.
  const std::vector<uint8_t> serialStatus = {0x12, 0x34, 0x34, 0x12, 0xF0, 0xF0, 0xF0, 0xF0};
  const std::vector<uint8_t> serialComplete = {0x12, 0x34, 0x34, 0x12, 0x88, 0x88, 0x88, 0x88};
  _seed("sdp_replies", "serial",
        std::vector<uint8_t>{1, 10} + reply(serialStatus) + write + write + std::vector<uint8_t>{0} +
            reply(serialComplete) + write + reply(serialStatus) + reply(serialStatus) + reply(serialStatus) +
            reply(serialStatus));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_root = argv[1];
  _vrax();
  _settings();
  _packets();
  _streams();
  _command_lines();
  _server();
  _versions();
  _base64();
  _discovery();
  _sdp();
  return 0;
}
