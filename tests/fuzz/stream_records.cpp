// Stream reading as the transports' readers do it: records, C texts and blocks over a
// memory stream that hands its bytes out in pieces (with "not ready" gaps between
// them, as a socket does), and the same records over a file stream.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "qStream.h"

namespace {

// A memory transport: bytes handed out one at a time, a "not ready" after every gap
// bytes (0: never), then the end.
struct Memory {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  uint8_t gap = 0;
  size_t sinceGap = 0;
};

qErr _get(uint8* byte, void* ref) {
  Memory* m = static_cast<Memory*>(ref);
  if (m->gap != 0 && m->sinceGap == m->gap) {
    m->sinceGap = 0;
    return qErrNotReady;
  }
  if (m->at >= m->bytes.size()) return qErrEOF;
  *byte = m->bytes[m->at++];
  m->sinceGap++;
  return qErrNone;
}

// Reads with the operation chosen by op until the stream ends; every "not ready" is
// retried, and the stream always ends because each retry follows a delivered byte.
void _read_all(qStream* stream, uint8_t op, const std::string& delimiter, size_t room) {
  std::vector<uint8_t> buffer(room);
  for (int calls = 0; calls < 100000; calls++) {
    qErr rc = qErrNone;
    size_t count = 0;
    switch (op % 4) {
      case 0:
        rc = qStream_ReadRecord(stream, buffer.data(), &count, room,
                                reinterpret_cast<const uint8*>(delimiter.data()), delimiter.size());
        if (rc == qErrNone) FUZZ_CHECK(count <= room);
        break;
      case 1:
        rc = qStream_ReadCString(stream, reinterpret_cast<char*>(buffer.data()), room);
        if (rc == qErrNone) FUZZ_CHECK(std::memchr(buffer.data(), 0, room) != nullptr);
        break;
      case 2:
        rc = qStream_ReadCStringRecord(stream, reinterpret_cast<char*>(buffer.data()), room,
                                       delimiter.c_str());
        if (rc == qErrNone) FUZZ_CHECK(std::memchr(buffer.data(), 0, room) != nullptr);
        break;
      default:
        rc = qStream_Read(stream, buffer.data(), room);
        // A byte handed back, as a reader that looked one byte too far does.
        if (rc == qErrNone && room > 0) qStreamBufferChar(stream, buffer[0]);
        if (rc == qErrNone) sStreamGetBufferedChar(stream, buffer.data());
        break;
    }
    if (rc == qErrEOF || rc == qErrParam) return;
    if (rc != qErrNone && rc != qErrNotReady && rc != qErrOverrun && rc != qErrSize) return;
  }
  FUZZ_CHECK(!"the reads did not reach the end of the stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // op, gap, room, a delimiter up to 0xFF, then the stream's bytes.
  FuzzInput in(data, size);
  const uint8_t op = in.Byte();
  Memory* memory = new Memory;
  memory->gap = in.Byte() % 8;
  const size_t room = in.Byte() % 40;
  std::string delimiter = in.Piece(0xFF).substr(0, 8);
  if (op & 0x80) delimiter = delimiter.c_str();  // the C-text readers see it cut at a NUL
  memory->bytes = in.Rest();

  qStream* stream = qStream_Create(
      _get, nullptr, nullptr,
      [](void* ref) {
        delete static_cast<Memory*>(ref);
        return qErrNone;
      },
      memory);
  FUZZ_CHECK(stream != nullptr);
  _read_all(stream, op, delimiter, room);
  const std::vector<uint8_t> bytes = memory->bytes;
  qStream_Destroy(&stream);

  // The same bytes from a file.
  MemoryFile file(bytes.data(), bytes.size());
  qStream* fileStream = nullptr;
  FUZZ_CHECK(qStream_CreateFileInput(file.Path(), &fileStream) == qErrNone);
  _read_all(fileStream, op, delimiter, room);
  qStream_Destroy(&fileStream);
  return 0;
}
