// What the LPC ISP client takes from the ROM's lines, through a scripted serial stream:
// the ROM's bytes come from the input (an escape byte stands for an empty read), what
// the client writes is recorded. Status commands, the ID, part-number and boot-version
// lines, Read's uuencoded lines and checksums, and Response, with echo on and off.
// Checked: nothing is read past a buffer or past the script; a status command succeeds
// only on a '0' the ROM sent; a Read succeeds only after it acknowledged a checksum,
// and a Read of clean lines and right checksums succeeds with exactly their bytes.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "LpcIspRom.h"
#include "NXPSerialClass.h"

namespace {

constexpr uint8_t kEscape = 0xFF;  // 0xFF 0xFF is the byte 0xFF, 0xFF x an empty read

struct Script {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  std::string written;
  size_t zeros = 0;  // '0' bytes handed out
};

qErr _get(uint8* byte, void* ref) {
  auto* s = static_cast<Script*>(ref);
  if (s->at >= s->bytes.size()) return qErrIO;  // the port is gone: no waiting at the end
  uint8_t b = s->bytes[s->at++];
  if (b == kEscape && s->at < s->bytes.size()) {
    if (s->bytes[s->at++] != kEscape) return qErrNotReady;
  }
  if (b == '0') s->zeros++;
  *byte = b;
  return qErrNone;
}

qErr _put(const uint8* byte, void* ref) {
  static_cast<Script*>(ref)->written.push_back(static_cast<char>(*byte));
  return qErrNone;
}

qErr _write(const uint8* data, size_t length, void* ref) {
  static_cast<Script*>(ref)->written.append(reinterpret_cast<const char*>(data), length);
  return qErrNone;
}

qErr _delete(void*) { return qErrNone; }

size_t _count(const std::string& text, const char* what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t steer = in.Byte();
  const uint8_t ops = in.Byte();
  const uint32_t readCount = (in.Byte() % 48 + 1) * 4;
  Script script;
  NXPSerialClass nxp;
  nxp.baud = 230400;
  nxp.echo = steer & 1;
  nxp.stream = qStream_Create(_get, _put, _write, _delete, &script);
  FUZZ_CHECK(nxp.stream != nullptr);

  // A clean Read: right lines and checksums, with the echo of each OK when echo is on.
  const bool clean = (steer & 0x0E) == 0x0E;
  std::vector<uint8_t> truth;
  if (clean) {
    truth = in.Bytes(readCount);
    truth.resize(readCount, 0x5A);
    const std::string status = nxp.echo ? "R 268435968 " + std::to_string(readCount) + "\r\n0\r\n" : "0\r\n";
    script.bytes.assign(status.begin(), status.end());
    uint32_t lines = 0, acked = 0;
    for (uint32_t at = 0; at < readCount;) {
      const uint32_t n = std::min<uint32_t>(readCount - at, 45);
      const std::string line = vxsim::LpcIspRom::uuencodeLine(truth.data() + at, n) + "\r\n";
      script.bytes.insert(script.bytes.end(), line.begin(), line.end());
      at += n;
      if (++lines < 20 && at < readCount) continue;
      uint32_t sum = 0;
      for (uint32_t i = acked; i < at; i++) sum += truth[i];
      std::string check = std::to_string(sum) + "\r\n";
      if (nxp.echo) check += at < readCount ? "OK\r" : "OK\r\n";
      script.bytes.insert(script.bytes.end(), check.begin(), check.end());
      acked = at;
      lines = 0;
    }
    for (uint8_t& b : script.bytes)
      if (b == kEscape) b = 0x20;  // uuencoded text never holds it
  } else {
    script.bytes = in.Rest();
  }

  if (clean) {
    std::vector<uint8_t> out(readCount, 0);
    FUZZ_CHECK(nxp.Read(0x10000200, readCount, out.data()) == qErrNone);
    FUZZ_CHECK(out == truth);
    FUZZ_CHECK(script.at == script.bytes.size());
    qStream_Destroy(&nxp.stream);
    return 0;
  }

  // Status commands: success needs a '0' from the ROM during the call.
  for (int op = 0; op < 5; op++) {
    if (!(ops & (1 << op))) continue;
    const size_t zeros = script.zeros;
    const bool echoBefore = nxp.echo;
    qErr r = qErrUnknown;
    switch (op) {
      case 0: r = nxp.Unlock(); break;
      case 1: r = nxp.Prepare(0, 29); break;
      case 2: r = nxp.Erase(3, 3); break;
      case 3: r = nxp.CopyToFlash(0x1000, 0x10001000, 4096); break;
      default: r = nxp.SetEcho(!nxp.echo); break;
    }
    FUZZ_CHECK(r == qErrNone || r == qErrParam);
    if (r == qErrNone) FUZZ_CHECK(script.zeros > zeros);
    if (op == 4) FUZZ_CHECK(nxp.echo == (r == qErrNone ? !echoBefore : echoBefore));
  }
  if (ops & 0x20) {
    nxp.GetDeviceID();
    int64 part = -1;
    const qErr r = nxp.GetPartNumber(&part);
    if (r != qErrNone) FUZZ_CHECK(part == 0);
    uint8 first = 0, second = 0;
    nxp.GetBootLoaderVersion(&first, &second);
  }
  if (ops & 0x40) {
    // In a buffer of exactly the count: a store past it is seen.
    std::unique_ptr<uint8_t[]> out(new uint8_t[readCount]);
    const size_t written = script.written.size();
    const qErr r = nxp.Read(0x10000200, readCount, out.get());
    const std::string mine = script.written.substr(written);
    if (r == qErrNone) FUZZ_CHECK(_count(mine, "OK\r\n") >= 1);
    FUZZ_CHECK(_count(mine, "RESEND\r\n") < NXPSerialClass::MAX_READ_RETRY);
  }
  if ((ops & 0x80) && (steer & 0xF0) == 0xA0) {
    // Response sleeps the reply's time on the wire first: not on every input.
    char buf[40];
    std::memset(buf, 0, sizeof buf);
    size_t got = 99;
    const size_t want = steer & 0x0F;
    nxp.Response(buf, 33, &got, steer & 2 ? "OK\r\n" : nullptr, want);
    FUZZ_CHECK(got <= 32 && got <= (steer & 2 ? want : 32));
    for (size_t i = 32; i < sizeof buf; i++) FUZZ_CHECK(buf[i] == 0);
  }
  FUZZ_CHECK(script.at <= script.bytes.size());
  qStream_Destroy(&nxp.stream);
  return 0;
}
