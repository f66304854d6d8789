// Replies of the i.MX ROM as the loader judges them: a scripted transport hands out the
// input's replies to the probes, the file write, the jump and the fingerprint reads,
// while the word readings are those of the real HID or serial transport.
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

// Each reply is a length byte and that many bytes; 0xFF is a report that failed to go
// out. Past the input's end the device says nothing.
class ScriptedTransport : public SDPLoader_Interface {
 public:
  ScriptedTransport(FuzzInput& in, bool serial) : in_(in) {
    if (serial) {
      reader_ = std::make_unique<Serial_SDPLoader>("/nonexistent/tty");
    } else {
      reader_ = std::make_unique<HID_SDPLoader>(0x15A2, 0x0080);
    }
  }
  bool init() override { return true; }
  SDPTransfer writeData(const std::vector<uint8>& report) override {
    if (in_.Left() > 0 && (in_.Byte() & 0x0F) == 0x0F) return {qErrWrite, 0};
    return {qErrNone, report.size()};
  }
  SDPTransfer readData(std::vector<uint8>& out, unsigned) override {
    const std::vector<uint8_t> reply = in_.Bytes(in_.Byte());
    out.insert(out.end(), reply.begin(), reply.end());
    return {qErrNone, reply.size()};
  }
  bool getDataFromBuffer(const std::vector<uint8>& reply, unsigned offset, uint32& value) override {
    return reader_->getDataFromBuffer(reply, offset, value);
  }
  SDPLoader_Interface& Reader() { return *reader_; }

 private:
  FuzzInput& in_;
  std::unique_ptr<SDPLoader_Interface> reader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t steer = in.Byte();
  const size_t imageSize = size_t(in.Byte()) * 16;  // up to 4080 bytes: up to four data reports
  auto* transport = new ScriptedTransport(in, steer & 1);
  SDPLoader loader;
  FUZZ_CHECK(loader.setLoader(transport));
  FUZZ_CHECK(loader.init() == qErrNone);

  const std::vector<uint8> image(imageSize, 0xA5);
  const qErr written = loader.writeLoader(image, 0x00910000);
  FUZZ_CHECK(written == qErrNone || written == qErrTimeout || written == qErrAsyncReturn ||
             written == qErrWrite || written == qErrInvalidOption);
  if (written == qErrNone) loader.startLoader(0x00910000);
  uint64 fingerprint = 0;
  const qErr read = loader.getFingerprint(fingerprint);
  FUZZ_CHECK(read == qErrNone || read == qErrTimeout || read == qErrPacket);

  // Every offset of a reply: the word is read from inside the reply, offset bytes behind
  // the transport's reply head (6 bytes over HID, 4 over serial), or not at all.
  const std::vector<uint8_t> bytes = in.Bytes(in.Byte());
  const std::vector<uint8> reply(bytes.begin(), bytes.end());
  // The three judgements of a reply agree with each other.
  const bool any = loader._expectResponse(reply);
  if (loader._expectAck(reply) || loader._expectSuccess(reply)) FUZZ_CHECK(any);
  for (unsigned offset = 0; offset < 17; offset++) {
    uint32 word = 0;
    if (!transport->Reader().getDataFromBuffer(reply, offset, word)) {
      FUZZ_CHECK(word == 0);
      continue;
    }
    FUZZ_CHECK(offset <= 15);
    const size_t at = (steer & 1 ? 4 : 6) + size_t(offset);
    FUZZ_CHECK(at + 4 <= reply.size());
    FUZZ_CHECK(word == (uint32(reply[at]) | uint32(reply[at + 1]) << 8 | uint32(reply[at + 2]) << 16 |
                        uint32(reply[at + 3]) << 24));
  }
  return 0;
}
