// A simulated device of the family for tests: it speaks the packet byte form
// (address, length, data) over a real transport, answers the link-level requests,
// sends heartbeats, runs per-command handlers, records every packet it receives and
// injects faults on request. It has its own encoder and decoder of the byte form so
// that it checks the library instead of sharing its code.
#ifndef DEVICESIMULATOR_H
#define DEVICESIMULATOR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxsim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kMagicAddress = 0xAD;       // sync request, no data
inline constexpr uint8_t kForceRouteAddress = 0xAF;  // one data byte: 1 on, 0 off
inline constexpr size_t kMaxData = 28;

struct SimPacket {
  uint8_t address = 0;
  Bytes data;
  Bytes wire() const;  // address, length, data
  bool operator==(const SimPacket&) const = default;
};

SimPacket makePacket(uint8_t address, std::initializer_list<uint8_t> data);
Bytes concatWire(const std::vector<SimPacket>& packets);

// Byte-form decoder of the device side: any address byte is taken (the host sends
// odd link requests); a length above 28 is a framing error and the byte is dropped.
class WireDecoder {
 public:
  // Feeds one byte; true when it completed a packet, which take() then hands out.
  bool feed(uint8_t byte);
  SimPacket take();
  size_t errors() const { return errors_; }

 private:
  SimPacket current_;
  int need_ = -1;  // -1: waiting for the address, -2: for the length, else data left
  size_t errors_ = 0;
};

class DeviceSimulator {
 public:
  struct Identity {
    uint8_t address = 2;  // module address: even, non-zero
    uint32_t serial = 0x0000ABCD;
    uint8_t model = 13;
  };
  // Runs on the simulator's thread, without its lock; may call any member.
  using Handler = std::function<void(DeviceSimulator&, const SimPacket&)>;
  using Clock = std::chrono::steady_clock;

  explicit DeviceSimulator(Identity identity);
  DeviceSimulator() : DeviceSimulator(Identity{}) {}
  ~DeviceSimulator();
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  const Identity& identity() const { return identity_; }

  // Transports. Each replaces the one before.
  // TCP listener on a loopback address (host byte order, default 127.0.0.1), ephemeral
  // port (returned); one connection at a time.
  uint16_t listenTcp(uint32_t hostAddress = 0x7F000001);
  // The TCP listener's address (host byte order) and port; port 0 before listenTcp.
  uint32_t tcpAddress() const;
  uint16_t tcpPort() const;
  // Master side of a pseudo-terminal in raw mode; returns the slave's path. With
  // readWaitDeciseconds 0 a read of the slave returns at once, else it waits that long.
  std::string openPty(uint8_t readWaitDeciseconds = 0);
  // A pty linked at "/dev/vexilonix.%08X" for the identity's serial number, the way the
  // kernel driver publishes a device; reads wait 1 s. "" when /dev cannot be written.
  std::string attachUsbNode();
  // A byte channel the caller made (socketpair end, pipe); the simulator owns it now.
  void attachChannel(int fd);

  // Link level.
  void setAnswerMagic(bool on);  // answer each cmdMAGIC with an empty packet (default on)
  // Raw bytes sent in place of the answers to the next cmdMAGIC requests, one entry per
  // request; after the script runs out, normal answers resume.
  void scriptMagicAnswers(std::vector<Bytes> answers);
  void sendHeartbeat(uint8_t value);
  // Heartbeats with these values, one every periodMs, repeated until stopped.
  void startHeartbeats(Bytes values, int periodMs);
  void stopHeartbeats();
  Bytes heartbeatAnswers() const;  // value byte of each answer [0, v] received

  // Commands: a handler per command byte (data byte 0) for packets to this address.
  void onCommand(uint8_t command, Handler handler);
  // Every packet to another module address: a device behind this one (a router) that
  // answers on its own address over this transport.
  void onAddress(uint8_t address, Handler handler);
  // One command of a device behind this one; taken before its address's handler.
  void onAddressCommand(uint8_t address, uint8_t command, Handler handler);
  void send(const SimPacket& packet);
  void sendRaw(const Bytes& bytes);

  // Records.
  std::vector<SimPacket> received() const;
  std::vector<SimPacket> unknownCommands() const;
  size_t magicCount() const;
  size_t framingErrors() const;
  uint64_t bytesReceived() const;
  void clearRecords();
  // Waits until pred holds on the received packets; false after timeoutMs.
  bool waitFor(const std::function<bool(const std::vector<SimPacket>&)>& pred, int timeoutMs) const;
  bool waitForMagic(size_t atLeast, int timeoutMs) const;
  bool waitConnected(int timeoutMs) const;

  // Faults.
  void dropNextBytes(size_t n);     // outgoing bytes vanish
  void corruptNextBytes(size_t n);  // outgoing bytes are inverted
  void injectOddByte();             // a byte with an odd address
  void goSilent(bool on);           // nothing goes out while on
  void answerLate(int delayMs);     // every outgoing byte waits this long
  // Drops the connection (TCP: with a reset, and new connections are refused until
  // comeBack(); pty: the master closes, so the slave hangs up).
  void closeConnection();
  void comeBack();  // TCP: listens again on the same port
  // As closeConnection, but a TCP connection ends with an orderly close (FIN), the way
  // a device's stack that shuts down cleanly ends it.
  void closeConnectionGracefully();
  bool connected() const;

 private:
  struct Pending {
    Clock::time_point due;
    Bytes bytes;
  };

  void run();
  void wake();
  int pollTimeoutMs(Clock::time_point now) const;
  void acceptOne();
  void readFromPeer();
  void flushOut(Clock::time_point now);
  void dueHeartbeats(Clock::time_point now);
  void handlePacket(const SimPacket& packet);
  void enqueueLocked(Bytes bytes);
  void closePeerLocked();
  void stopTransportLocked();
  bool listenOnLocked(uint16_t port);
  void holdPortLocked();

  const Identity identity_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;
  int listenFd_ = -1;
  int holdFd_ = -1;  // keeps the port while closed, so that no other process takes it
  int peerFd_ = -1;
  int ptySlaveFd_ = -1;
  bool peerIsTcp_ = false;
  uint16_t tcpPort_ = 0;
  uint32_t tcpAddress_ = 0x7F000001;
  std::string nodePath_;

  WireDecoder decoder_;
  std::vector<SimPacket> received_;
  std::vector<SimPacket> unknown_;
  Bytes hbAnswers_;
  size_t magicCount_ = 0;
  uint64_t bytesIn_ = 0;

  bool answerMagic_ = true;
  std::deque<Bytes> magicScript_;
  std::map<uint8_t, Handler> handlers_;
  std::map<uint8_t, Handler> addressHandlers_;
  std::map<uint16_t, Handler> addressCommandHandlers_;  // address << 8 | command

  std::deque<Pending> outQueue_;
  Bytes writeBuf_;  // bytes due but not yet taken by the transport
  size_t dropBytes_ = 0;
  size_t corruptBytes_ = 0;
  bool silent_ = false;
  int lateMs_ = 0;

  Bytes hbValues_;
  size_t hbNext_ = 0;
  int hbPeriodMs_ = 0;
  Clock::time_point hbDue_{};
};

}  // namespace vxsim

#endif
