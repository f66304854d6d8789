// A module of the family played on a DeviceSimulator: its system entity (command 3)
// with typed options, subindexed values, byte arrays over several packets and error
// replies; the module queries (0x49) and the echo (0x17); optionally an I2C bus
// (command 8) with devices on it. A module at the simulator's own address is the
// device itself; one at another address sits behind it (a router) and answers on its
// own address over the router's transport. It encodes its replies itself, so that it
// checks the library instead of sharing its code.
#ifndef SIMSYSTEM_H
#define SIMSYSTEM_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "DeviceSimulator.h"

namespace vxsim {

inline constexpr uint8_t kSystemCommand = 3;
inline constexpr uint8_t kI2CCommand = 8;
inline constexpr uint8_t kQueryCommand = 0x49;
inline constexpr uint8_t kEchoCommand = 0x17;
inline constexpr uint8_t kErrInvalidOption = 29;  // the device's answer to an unknown option
inline constexpr uint8_t kErrPermission = 12;     // a set of a read-only option

// The packets [command, option, index, chunk, trailer] of a byte array, at most 24
// bytes a chunk, sequence numbers from firstSequence on (modulo 128); an empty array
// is the one packet [command, option, index, 0].
std::vector<Bytes> byteArrayRun(uint8_t command, uint8_t option, uint8_t index, const Bytes& data,
                                uint8_t firstSequence = 0);

class SimModule {
 public:
  enum class Kind { U8, U16, U32, Bytes, Call, Sub32 };

  // Registers its handlers on sim, which must outlive it; index is the system entity's.
  SimModule(DeviceSimulator& sim, uint8_t address, uint8_t index = 0);
  ~SimModule();  // its handlers then answer nothing
  SimModule(const SimModule&) = delete;
  SimModule& operator=(const SimModule&) = delete;

  uint8_t address() const { return address_; }

  // System options. Options not declared are answered with kErrInvalidOption.
  void declare(uint8_t option, Kind kind, uint32_t value = 0, bool writable = true);
  void declareBytes(uint8_t option, Bytes value, bool writable = true);
  void setSub(uint8_t option, uint8_t subindex, uint32_t value);  // a Sub32 option
  void refuse(uint8_t option, uint8_t code);                      // every request of it gets an error reply
  std::optional<uint32_t> value(uint8_t option) const;
  std::optional<uint32_t> subValue(uint8_t option, uint8_t subindex) const;
  Bytes bytes(uint8_t option) const;
  std::vector<uint8_t> calls() const;  // options called, in order
  // The options of the table the firmware tool reads, with plausible values.
  void declareStandardOptions(uint32_t serial, uint8_t model);

  // The next request with this command byte gets these packets (data bytes, from the
  // module's address) instead of its answer; an empty list leaves it unanswered.
  void replaceNextReply(uint8_t command, std::vector<Bytes> replies);

  // Module queries.
  void setBuild(uint32_t build);
  void setClassQuantity(uint8_t entityClass, uint8_t count);
  void setSubClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t count);
  void setEntityGroup(uint8_t entityClass, uint8_t index, uint8_t group);

  // I2C bus (entity index 0). Devices are named by the address byte with bit 0 clear.
  void enableI2C();
  void addI2CDevice(uint8_t busAddress, Bytes memory);
  void setI2CStatus(uint8_t busAddress, uint8_t status);  // the status byte of its replies
  Bytes i2cMemory(uint8_t busAddress) const;
  std::optional<bool> pullup() const;
  uint8_t lastSpeed() const;

 private:
  struct Option {
    Kind kind = Kind::U8;
    uint32_t value = 0;
    Bytes bytes;
    std::map<uint8_t, uint32_t> sub;
    bool writable = true;
    uint8_t refuse = 0;
    Bytes incoming;  // a byte-array set being received
    uint8_t nextSequence = 0;
  };
  struct I2CDevice {
    Bytes memory;
    uint8_t status = 0;
  };

  void handle(DeviceSimulator& sim, const SimPacket& p);
  std::vector<Bytes> systemLocked(const Bytes& d);
  std::vector<Bytes> queryLocked(const Bytes& d) const;
  std::vector<Bytes> i2cLocked(const Bytes& d);

  // What the simulator's handlers reach, so that they outlive the module safely.
  struct Anchor {
    std::mutex mutex;
    SimModule* module = nullptr;
  };
  std::shared_ptr<Anchor> anchor_;
  const uint8_t address_;
  const uint8_t index_;
  mutable std::mutex mutex_;
  std::map<uint8_t, Option> options_;
  std::vector<uint8_t> calls_;
  std::map<uint8_t, std::vector<std::vector<Bytes>>> replaced_;
  uint32_t build_ = 0;
  std::map<uint8_t, uint8_t> classCount_;
  std::map<uint16_t, uint8_t> subClassCount_;
  std::map<uint16_t, uint8_t> group_;
  bool i2c_ = false;
  std::map<uint8_t, I2CDevice> bus_;
  std::optional<bool> pullup_;
  uint8_t speed_ = 0;
};

}  // namespace vxsim

#endif
