// The firmware loader's replies as UpdaterEntity's steps take them, over a real link
// (TCP on 127.0.0.1) to the test support's device simulator: every INIT, PREPARE, DATA,
// SUM, WRITE and LOAD request is answered at once with the next reply of the input (the
// two bytes the step waits for, then 0 to 26 bytes of any value), REBOOT now and then.
// Each step's result is checked against the protocol's own rules for the replies it
// got: no step reports success on a reply the protocol does not allow, and a transfer
// that succeeds has put exactly its bytes on the device.
#include <arpa/inet.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "DeviceSimulator.h"
#include "FuzzInput.h"
#include "Module.h"
#include "SimSystem.h"
#include "UpdaterEntity.h"
#include "qDiscovery.h"

using namespace loader;

namespace {

// A display that shows nothing.
class Quiet : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

struct Exchange {
  uint8 option;       // of the request
  vxsim::Bytes data;  // the request's data after command and option
  vxsim::Bytes reply;
};

struct Rig {
  vxsim::DeviceSimulator sim;
  vxsim::SimModule system{sim, 2};
  std::unique_ptr<Quendrix::Vexilonix::Module> module;
  std::mutex mutex;
  std::deque<vxsim::Bytes> tails;  // reply bytes after the two the step waits for
  std::vector<Exchange> log;

  Rig() {
    system.declareStandardOptions(0xABCD, 13);
    sim.onCommand(cmdUPGRADE, [this](vxsim::DeviceSimulator& s, const vxsim::SimPacket& p) { Answer(s, p); });
    linkSpec spec{};
    spec.type = TCPIP;
    spec.ipAddress = htonl(0x7F000001);
    spec.port = sim.listenTcp();
    module = std::make_unique<Quendrix::Vexilonix::Module>(2, static_cast<uint8>(0));
    Quendrix::Vexilonix::qEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module->setConfig(config);
    if (module->connectFromSpec(spec) != qErrNone) std::abort();
  }

  void Answer(vxsim::DeviceSimulator& s, const vxsim::SimPacket& p) {
    if (p.data.size() < 2) return;
    const uint8 option = p.data[1];
    if (option == val_UPGRADE_REBOOT) return;  // the host reads nothing back
    vxsim::Bytes reply{cmdUPGRADE, option == val_UPGRADE_INIT   ? val_UPGRADE_INIT
                                   : option == val_UPGRADE_DATA ? val_UPGRADE_DATA
                                   : option == val_UPGRADE_LOAD ? val_UPGRADE_LOAD
                                                                : val_UPGRADE_STATUS};
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!tails.empty()) {
        reply.insert(reply.end(), tails.front().begin(), tails.front().end());
        tails.pop_front();
      }
      log.push_back({option, vxsim::Bytes(p.data.begin() + 2, p.data.end()), reply});
    }
    s.send(vxsim::SimPacket{2, reply});
  }

  std::vector<Exchange> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Exchange> out;
    out.swap(log);
    tails.clear();
    return out;
  }
};

Rig* sRig = nullptr;

// The link and the simulator stop before the library's own statics go at exit.
void _release() {
  sRig->module->disconnect();
  delete sRig;
}

Rig& _rig() {
  if (sRig == nullptr) {
    sRig = new Rig;  // one link for the whole run
    std::atexit(_release);
  }
  return *sRig;
}

uint32 _be32(const uint8* p) { return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | p[3]; }

// A block transfer that reported success: the accepted DATA replies carried exactly the
// chunk's length, the accepted chunks make up payload, and (validating) the SUM reply
// said status 0 and the payload's sum.
void _checkTransfer(const std::vector<Exchange>& log, const vxsim::Bytes& payload, bool validate) {
  vxsim::Bytes landed;
  size_t sums = 0;
  for (const Exchange& e : log) {
    if (e.option == val_UPGRADE_DATA) {
      FUZZ_CHECK(e.reply.size() >= 2);
      if (e.reply.size() >= 3 && e.reply[2] == e.data.size())
        landed.insert(landed.end(), e.data.begin(), e.data.end());
    } else if (e.option == val_UPGRADE_SUM) {
      ++sums;
      FUZZ_CHECK(e.reply.size() >= 7 && e.reply[2] == 0);
      uint32 sum = 0;
      for (uint8 b : payload) sum += b;
      FUZZ_CHECK(_be32(&e.reply[3]) == sum);
    }
  }
  FUZZ_CHECK(landed == payload);
  FUZZ_CHECK(sums == (validate ? 1u : 0u));
}

const Exchange* _only(const std::vector<Exchange>& log, uint8 option) {
  FUZZ_CHECK(log.size() == 1 && log[0].option == option);
  return &log[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = _rig();
  rig.Take();
  rig.sim.clearRecords();
  FuzzInput in(data, size);
  const uint8_t steer = in.Byte();
  const bool validate = steer & 1;
  UpdaterEntity entity;
  entity.init(rig.module.get(), 0, validate, true);
  // The block: four address bytes, then up to 80 payload bytes (four DATA chunks).
  vxsim::Bytes block = in.Bytes(4);
  block.resize(4, 0);
  const vxsim::Bytes body = in.Bytes(in.Byte() % 81);
  block.insert(block.end(), body.begin(), body.end());
  const vxsim::Bytes payload(block.begin() + 4, block.end());
  // The replies, as many as a step may ask for; past them the bare two bytes. Every
  // step starts again from the first.
  std::deque<vxsim::Bytes> replies;
  while (in.Left() > 0 && replies.size() < 64) replies.push_back(in.Bytes(in.Byte() % 27));
  auto script = [&rig, &replies] {
    std::lock_guard<std::mutex> lock(rig.mutex);
    rig.tails = replies;
  };
  Quiet display;

  script();
  const qErr init = entity.LoaderInit();
  std::vector<Exchange> log = rig.Take();
  const Exchange* e = _only(log, val_UPGRADE_INIT);
  FUZZ_CHECK((init == qErrNone) == (e->reply.size() >= 6));
  FUZZ_CHECK(init == qErrNone || init == qErrPacket);

  script();
  uint16 blockSize = 0xBEEF;
  const qErr prepare = entity.TransferPrepare(block.data(), uint32(block.size()), steer >> 4, blockSize);
  log = rig.Take();
  e = _only(log, val_UPGRADE_PREPARE);
  if (prepare == qErrNone) {
    FUZZ_CHECK(e->reply.size() >= 5 && e->reply[2] == 0);
    FUZZ_CHECK(blockSize == (e->reply[3] << 8 | e->reply[4]));
  } else {
    FUZZ_CHECK(blockSize == 0xBEEF);
  }
  script();
  const qErr loaderTransfer = entity.LoaderTransfer(block.data(), uint32(block.size()));
  log = rig.Take();
  if (loaderTransfer == qErrNone) _checkTransfer(log, payload, validate);
  for (const Exchange& x : log) FUZZ_CHECK(x.option == val_UPGRADE_DATA || x.option == val_UPGRADE_SUM);

  // The firmware in pieces of a small block size.
  script();
  const uint16 piece = steer & 2 ? 0 : uint16(1 + (steer >> 2) % 40);
  const qErr firmware = entity.FirmwareTransfer(block.data(), uint32(block.size()), piece, display);
  log = rig.Take();
  if (piece == 0 && !payload.empty()) FUZZ_CHECK(firmware == qErrSize && log.empty());
  if (firmware == qErrNone) {
    // Per piece: its DATA, its SUM when validating, and a WRITE of its size with status 0.
    size_t at = 0, start = 0;
    for (size_t i = 0; i < log.size(); i++) {
      if (log[i].option != val_UPGRADE_WRITE) continue;
      const std::vector<Exchange> one(log.begin() + long(start), log.begin() + long(i));
      const size_t n = std::min<size_t>(piece, payload.size() - at);
      _checkTransfer(one, vxsim::Bytes(payload.begin() + long(at), payload.begin() + long(at + n)), validate);
      FUZZ_CHECK(log[i].reply.size() >= 3 && log[i].reply[2] == 0);
      FUZZ_CHECK(log[i].data.size() == 2 && size_t(log[i].data[0] << 8 | log[i].data[1]) == n);
      at += n;
      start = i + 1;
    }
    FUZZ_CHECK(at == payload.size() && start == log.size());
  }

  script();
  const qErr write = entity.FirmwareWrite(uint32(body.size()) * 3);
  log = rig.Take();
  e = _only(log, val_UPGRADE_WRITE);
  FUZZ_CHECK((write == qErrNone) == (e->reply.size() >= 3 && e->reply[2] == 0));

  script();
  // Every LOAD is answered with its two bytes at least, so it never needs a reconnect.
  FUZZ_CHECK(entity.LoaderStart() == qErrNone);
  _only(rig.Take(), val_UPGRADE_LOAD);

  // REBOOT waits a round for the link to drop: rarely, so that the campaign stays fast.
  if (steer == 0x5A) {
    FUZZ_CHECK(entity.LoaderReboot(display) == qErrNone);
    rig.Take();
  }
  FUZZ_CHECK(rig.module->isConnected());
  return 0;
}
