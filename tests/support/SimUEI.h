// UEI on a simulated device: gets, sets and calls of entity options with values of a
// fixed width, options with subindexes, byte arrays over several packets, error replies,
// scripted replies, and the stream subscriptions of command 93 with sample packets of
// every type. It decodes requests with its own code, so that it checks the library.
#ifndef SIMUEI_H
#define SIMUEI_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "DeviceSimulator.h"

namespace vxsim {

class SimUEI {
 public:
  // Registers itself for the commands it is told to serve; lives as long as sim.
  explicit SimUEI(DeviceSimulator& sim) : sim_(sim) {}
  SimUEI(const SimUEI&) = delete;
  SimUEI& operator=(const SimUEI&) = delete;

  // Answers gets, sets and calls of command's options (value width 0, 1, 2 or 4).
  void serveCommand(uint8_t command);
  // Answers a module at address behind the simulated router as the device itself:
  // every UEI command and the stream requests, from that address, with the same options.
  void serveBehind(uint8_t address);
  // A plain option: a get answers [command, option, index, value], a set stores the
  // value of the request's length and acknowledges [command, option|0xC0, index].
  void setValue(uint8_t command, uint8_t option, uint8_t index, uint32_t value, uint8_t width);
  uint32_t value(uint8_t command, uint8_t option, uint8_t index) const;
  // An option with subindexes: a get [c, o, i, sub] answers that subindex's value; a
  // set [c, o, i, sub, value...] stores it.
  void setSubValue(uint8_t command, uint8_t option, uint8_t index, uint8_t subindex, uint32_t value,
                   uint8_t width);
  uint32_t subValue(uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) const;
  // A byte-array option: a get answers with the run of packets [c, o, i, chunk, trailer];
  // a set collects the run (checking the sequence) and acknowledges after the last.
  void setBytes(uint8_t command, uint8_t option, uint8_t index, Bytes bytes);
  Bytes bytes(uint8_t command, uint8_t option, uint8_t index) const;
  size_t sequenceErrors() const;
  // Requests of that option answer with the error reply [c, o', 0x80|i, code].
  void failOption(uint8_t command, uint8_t option, uint8_t code);
  // Requests of that option answer with exactly these packets instead.
  void scriptReply(uint8_t command, uint8_t option, std::vector<SimPacket> packets);

  // Command 93: subscribe, unsubscribe and the streaming query. code non-zero makes
  // subscriptions answer with that error; silent makes them go unanswered.
  void serveStreams();
  void failSubscriptions(uint8_t code);
  void silenceSubscriptions(bool on);
  void setStreaming(uint8_t answer);
  std::vector<uint32_t> subscriptions() const;  // selectors, in arrival order
  std::vector<uint32_t> unsubscriptions() const;

  // A single stream sample (type 1-3, 5-7; subindex used for 5-7) with trailer 0.
  static SimPacket sample(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t type,
                          uint32_t value, uint8_t subindex = 0, uint64_t timestamp = 0x0102030405060708ull);
  // A part of a multi-packet streamed value: type 4 and a non-zero trailer.
  static SimPacket samplePart(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                              uint8_t trailer);
  // count copies of packet in one write.
  void flood(const SimPacket& packet, size_t count);

 private:
  struct Option {
    enum Kind { kPlain, kSub, kBytes } kind = kPlain;
    uint8_t width = 0;
    uint32_t value = 0;
    std::map<uint8_t, std::pair<uint32_t, uint8_t>> subs;  // value, width
    Bytes bytes;
    Bytes incoming;
    uint8_t nextSequence = 0;
  };
  struct Fault {
    int code = -1;  // -1: none
    std::vector<SimPacket> script;
  };
  // Shared with the simulator's handlers, which may run until the simulator stops.
  struct State {
    void handle(DeviceSimulator& sim, const SimPacket& request);
    void handleStream(DeviceSimulator& sim, const SimPacket& request);

    mutable std::mutex mutex;
    std::map<uint32_t, Option> options;
    std::map<uint16_t, Fault> faults;  // by command << 8 | plain option
    size_t sequenceErrors = 0;
    uint8_t subscribeError = 0;
    bool subscribeSilent = false;
    uint8_t streaming = 0;
    std::vector<uint32_t> subscriptions;
    std::vector<uint32_t> unsubscriptions;
  };
  static uint32_t key(uint8_t command, uint8_t option, uint8_t index) {
    return (uint32_t{command} << 16) | (uint32_t{option} << 8) | index;
  }

  DeviceSimulator& sim_;
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace vxsim

#endif
