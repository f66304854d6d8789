// The numbered stores and factory-data banks of a simulated device. Store slots
// (command 4): capacity and size queries, opens for reading and writing that hand out
// a handle, reads of the next bytes, writes acknowledged with the 8-bit sum of their
// bytes, and closes; unknown slots and handles get error replies. Factory data
// (command 0x5E): banks read in packets of up to 26 bytes and written in packets, each
// run ended by the host's length step. Any request can be answered by a script
// instead (short, long, wrong-handle or error replies, or none at all). It decodes
// requests with its own code, so that it checks the library.
#ifndef SIMSTORE_H
#define SIMSTORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "DeviceSimulator.h"

namespace vxsim {

inline constexpr uint8_t kStoreCommand = 4;
inline constexpr uint8_t kFactoryCommand = 0x5E;
// Factory steps as the script keys them: the high bits of a request's data byte 1.
inline constexpr uint8_t kFactoryFirstRead = 0x40, kFactoryNextRead = 0x00, kFactoryFirstWrite = 0x50,
                         kFactoryNextWrite = 0x10, kFactoryLength = 0x20;
// The device's codes in its error replies.
inline constexpr uint8_t kStoreErrNotFound = 3, kStoreErrParam = 2, kStoreErrSize = 14, kStoreErrEOF = 10;

// n bytes counting up from first (modulo 256): contents that show any byte out of place.
Bytes ramp(size_t n, uint8_t first = 1);
// head followed by tail.
Bytes joined(Bytes head, const Bytes& tail);

class SimStore {
 public:
  // Registers the handlers of both commands on sim; lives as long as sim.
  explicit SimStore(DeviceSimulator& sim);
  SimStore(const SimStore&) = delete;
  SimStore& operator=(const SimStore&) = delete;

  // A slot of that capacity holding contents.
  void addSlot(uint8_t store, uint8_t slot, uint16_t capacity, Bytes contents = {});
  Bytes contents(uint8_t store, uint8_t slot) const;
  // Content bytes per read reply, 1 to 25 (default 25).
  void setReadChunk(size_t n);
  // Handles handed out for which no close was asked (a close answered by a script
  // counts as asked).
  size_t unclosedHandles() const;

  void setBank(uint8_t bank, Bytes data);
  Bytes bank(uint8_t bank) const;
  // The count of every length step, in order.
  std::vector<uint16_t> lengthSteps() const;

  // The next requests of op (a slot sub-operation 1 to 8 for command 4, a factory
  // step for 0x5E) are answered, one entry each, by these packets' data bytes instead
  // of the device's own answer; an empty entry leaves that request unanswered. A
  // scripted request changes nothing on the device.
  void script(uint8_t command, uint8_t op, std::vector<std::vector<Bytes>> answers);

  // Every request to the module: the slot or factory packets, in order.
  std::vector<Bytes> requests(uint8_t command) const;

 private:
  struct Slot {
    uint16_t capacity = 0;
    Bytes contents;
  };
  struct Open {
    uint16_t key = 0;  // store << 8 | slot
    bool writing = false;
    size_t at = 0;  // next byte to read
  };
  struct State {
    void handle(DeviceSimulator& sim, const SimPacket& request);
    std::vector<Bytes> slotLocked(const Bytes& d);
    std::vector<Bytes> factoryLocked(const Bytes& d);
    uint8_t openLocked(uint16_t key, bool writing);

    mutable std::mutex mutex;
    std::map<uint16_t, Slot> slots;
    std::map<uint8_t, Open> open;        // by handle
    std::map<uint8_t, bool> closeAsked;  // by handle handed out
    uint8_t nextHandle = 1;
    size_t readChunk = 25;
    std::map<uint8_t, Bytes> banks;
    Bytes incoming;        // a bank being written
    uint8_t bankAt = 0;    // the bank of the current run
    size_t readAt = 0;     // next byte of a bank being read
    bool writing = false;  // the current run writes
    std::vector<uint16_t> lengths;
    std::map<uint16_t, std::vector<std::vector<Bytes>>> scripts;  // by command << 8 | op
    std::map<uint8_t, std::vector<Bytes>> requests;
  };

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace vxsim

#endif
