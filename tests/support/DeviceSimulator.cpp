/*
 * Plays a device towards a host over TCP, a pseudo-terminal or a ready-made descriptor. Its own
 * thread polls the descriptors, decodes incoming bytes into packets and passes them to registered
 * handlers; answers go into a queue with a due time and leave through the byte faults. The state
 * shared with test threads is guarded by mutex_, which methods ending in Locked expect to be held.
 * A change that the poll must notice is followed by wake().
 */
#include "DeviceSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace vxsim {

namespace {

// A flooding host must not grow the simulator without bound either.
constexpr size_t kMaxWriteBuffer = 1 << 20;
// Bounds one sleep of the thread, so it looks at its state again even when nothing wakes it.
constexpr int kMaxPollMs = 100;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Setting the descriptor to -1 makes a second close harmless and marks the slot as free.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A close is done only when the last use of the socket ends, and the simulator's
// thread may be inside a poll on it; disconnecting acts at once: a listener stops
// taking connections, a connection is reset.
void closeSocketNow(int& fd) {
  if (fd < 0) return;
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  connect(fd, &none, sizeof none);
  closeFd(fd);
}

// Port sharing lets the holder and a new listener overlap on the port; the kernel
// never hands a port that is bound here to another ephemeral bind or connect.
int boundSocket(uint32_t hostAddress, uint16_t port, sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Filled in for the caller. Port 0 lets the kernel choose one, which listenOnLocked then reads
  // back.
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(hostAddress);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Lays out address, length, data: address 0x10 with data 01 02 becomes 10 02 01 02. The length is
// one byte, so the data must not exceed 255 bytes.
Bytes SimPacket::wire() const {
  Bytes out(2 + data.size());
  out[0] = address;
  out[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 2);
  return out;
}

SimPacket makePacket(uint8_t address, std::initializer_list<uint8_t> data) {
  return SimPacket{address, Bytes(data)};
}

Bytes concatWire(const std::vector<SimPacket>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    Bytes w = p.wire();
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// need_ is the state: -1 waits for an address, -2 for a length, and a positive value counts the
// data bytes left. For 05 02 AA BB it goes -2, 2, 1, 0, and the last byte returns true. A length
// of 0 completes the packet at once.
bool WireDecoder::feed(uint8_t byte) {
  if (need_ == -1) {
    current_ = SimPacket{byte, {}};
    need_ = -2;
    return false;
  }
  if (need_ == -2) {
    // An impossible length drops the address and length read so far; the next byte is taken as a
    // new address.
    if (byte > kMaxData) {
      ++errors_;
      need_ = -1;
      return false;
    }
    need_ = byte;
  } else {
    current_.data.push_back(byte);
    --need_;
  }
  if (need_ != 0) return false;
  need_ = -1;
  return true;
}

// Valid after feed has returned true and before the next byte is fed, which starts a new packet in
// current_.
SimPacket WireDecoder::take() { return std::move(current_); }

DeviceSimulator::DeviceSimulator(Identity identity) : identity_(identity) {
  // The eventfd must exist before the thread starts, since the thread polls it from its first
  // round.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("simulator: eventfd failed");
  thread_ = std::thread([this] { run(); });
}

DeviceSimulator::~DeviceSimulator() {
  // The thread has to be joined before the descriptors are closed, because it polls and reads
  // them. The wake spares it the rest of its current poll.
  stop_ = true;
  wake();
  thread_.join();
  std::lock_guard lock(mutex_);
  stopTransportLocked();
  closeFd(wakeFd_);
}

void DeviceSimulator::wake() {
  uint64_t one = 1;
  // The eventfd adds up writes, so several wakes become one. A write can fail on a full counter,
  // but then a wake is already pending.
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

// ---- transports -------------------------------------------------------------------

void DeviceSimulator::stopTransportLocked() {
  closePeerLocked();
  closeSocketNow(listenFd_);
  closeFd(holdFd_);
  closeFd(ptySlaveFd_);
  if (!nodePath_.empty()) unlink(nodePath_.c_str());
  nodePath_.clear();
  tcpPort_ = 0;
}

void DeviceSimulator::closePeerLocked() {
  if (peerIsTcp_)
    closeSocketNow(peerFd_);  // a reset, as a device that drops off the network
  else
    closeFd(peerFd_);
  // Unsent bytes and a half-read packet belong to the old connection and would garble the next
  // one.
  writeBuf_.clear();
  decoder_ = WireDecoder{};
  changed_.notify_all();
}

bool DeviceSimulator::listenOnLocked(uint16_t port) {
  sockaddr_in a{};
  int fd = boundSocket(tcpAddress_, port, a);
  if (fd < 0) return false;
  socklen_t len = sizeof a;
  // getsockname must follow the bind: with port 0 it is what tells the port the kernel chose.
  if (listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return false;
  }
  listenFd_ = fd;
  tcpPort_ = ntohs(a.sin_port);
  return true;
}

// Bound but not listening: connects to the port are refused, yet it stays ours.
void DeviceSimulator::holdPortLocked() {
  // Without a port there is nothing to hold, and a second holder would leak the first.
  if (tcpPort_ == 0 || holdFd_ >= 0) return;
  sockaddr_in a{};
  holdFd_ = boundSocket(tcpAddress_, tcpPort_, a);
}

uint16_t DeviceSimulator::listenTcp(uint32_t hostAddress) {
  std::lock_guard lock(mutex_);
  // One transport at a time: the old one goes first, along with its port and device node.
  stopTransportLocked();
  tcpAddress_ = hostAddress;
  if (!listenOnLocked(0)) throw std::runtime_error("simulator: cannot listen on loopback");
  // The thread may be inside a poll on the old set of descriptors; the wake makes it collect them
  // again.
  wake();
  return tcpPort_;
}

uint32_t DeviceSimulator::tcpAddress() const {
  std::lock_guard lock(mutex_);
  return tcpAddress_;
}

uint16_t DeviceSimulator::tcpPort() const {
  std::lock_guard lock(mutex_);
  return tcpPort_;
}

std::string DeviceSimulator::openPty(uint8_t readWaitDeciseconds) {
  std::lock_guard lock(mutex_);
  stopTransportLocked();
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("simulator: openpty failed");
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  // With VMIN 0 a read on the slave returns after VTIME tenths of a second even without data, so
  // 10 means one second.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = readWaitDeciseconds;
  tcsetattr(slave, TCSANOW, &t);
  char name[128] = {0};
  if (ttyname_r(slave, name, sizeof name) != 0) {
    close(master);
    close(slave);
    throw std::runtime_error("simulator: no name for the pty");
  }
  setNonBlocking(master);
  // Close-on-exec keeps programs started by the test from holding the line open.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  peerFd_ = master;
  peerIsTcp_ = false;
  ptySlaveFd_ = slave;  // kept open so the pty lives while the host reopens it
  wake();
  changed_.notify_all();
  return name;
}

std::string DeviceSimulator::attachUsbNode() {
  if (access("/dev", W_OK) != 0) return "";
  // openPty takes the mutex itself, so it must be called before the lock below.
  std::string slave = openPty(10);
  char node[64];
  snprintf(node, sizeof node, "/dev/vexilonix.%08X", identity_.serial);
  // symlink fails on an existing name, so a node left behind is removed first.
  unlink(node);
  if (symlink(slave.c_str(), node) != 0) return "";
  std::lock_guard lock(mutex_);
  // Remembered so that stopTransportLocked removes the link.
  nodePath_ = node;
  return nodePath_;
}

// Takes over the descriptor: it becomes the peer and is closed with it.
void DeviceSimulator::attachChannel(int fd) {
  std::lock_guard lock(mutex_);
  stopTransportLocked();
  setNonBlocking(fd);
  peerFd_ = fd;
  peerIsTcp_ = false;
  wake();
  changed_.notify_all();
}

void DeviceSimulator::acceptOne() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  // Sends small answers at once instead of holding them back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  closePeerLocked();  // a reconnecting host replaces its old connection
  peerFd_ = fd;
  peerIsTcp_ = true;
  changed_.notify_all();
}

bool DeviceSimulator::connected() const {
  std::lock_guard lock(mutex_);
  return peerFd_ >= 0;
}

bool DeviceSimulator::waitConnected(int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return peerFd_ >= 0; });
}

// ---- the simulator's thread ---------------------------------------------------------

int DeviceSimulator::pollTimeoutMs(Clock::time_point now) const {
  // Sleeps until the next answer or heartbeat, at most kMaxPollMs. Rounding up turns 0.4 ms left
  // into 1 ms; rounding down would give 0 and spin until the due time. An overdue entry gives a
  // negative time, which is clamped to 0.
  auto ms = std::chrono::milliseconds(kMaxPollMs);
  if (!outQueue_.empty())
    ms = std::min(ms, std::chrono::ceil<std::chrono::milliseconds>(outQueue_.front().due - now));
  if (!hbValues_.empty()) ms = std::min(ms, std::chrono::ceil<std::chrono::milliseconds>(hbDue_ - now));
  return std::max<int>(0, static_cast<int>(ms.count()));
}

void DeviceSimulator::run() {
  // A host that has just hung up must not end the test process: the write fails instead.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  // The mask applies to this thread alone and leaves the test's other threads as they were.
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
  while (!stop_) {
    pollfd fds[3];
    int n = 0;
    {
      // The guard releases the mutex at the end of the block, so the unlock and lock around the
      // poll must stay paired.
      std::lock_guard lock(mutex_);
      fds[n++] = {wakeFd_, POLLIN, 0};
      if (listenFd_ >= 0) fds[n++] = {listenFd_, POLLIN, 0};
      // POLLOUT is asked for just while bytes wait; an idle connection is nearly always writable
      // and would end the poll at once.
      if (peerFd_ >= 0)
        fds[n++] = {peerFd_, static_cast<short>(POLLIN | (writeBuf_.empty() ? 0 : POLLOUT)), 0};
      int timeout = pollTimeoutMs(Clock::now());
      // The poll runs without the lock; fds change only on this thread or under the
      // lock followed by a wake, so a stale descriptor is never acted on below.
      mutex_.unlock();
      poll(fds, n, timeout);
      mutex_.lock();
      for (int i = 0; i < n; ++i) {
        // Reading resets the eventfd; left unread, it would make the following polls return
        // immediately.
        if (fds[i].fd == wakeFd_ && (fds[i].revents & POLLIN)) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
        }
      }
      for (int i = 1; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == listenFd_ && listenFd_ >= 0) acceptOne();
      }
    }
    for (int i = 1; i < n; ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        bool isPeer;
        {
          std::lock_guard lock(mutex_);
          // The peer is compared again because acceptOne may just have replaced it. The lock is
          // dropped before readFromPeer, which takes it itself.
          isPeer = fds[i].fd == peerFd_;
        }
        if (isPeer) readFromPeer();
      }
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    dueHeartbeats(now);
    flushOut(now);
  }
}

void DeviceSimulator::readFromPeer() {
  uint8_t buf[4096];
  std::vector<SimPacket> complete;
  {
    std::lock_guard lock(mutex_);
    if (peerFd_ < 0) return;
    ssize_t got = read(peerFd_, buf, sizeof buf);
    // 0 means that the host hung up. EAGAIN and EINTR mean no data yet, and the loop below then
    // runs zero times.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      closePeerLocked();
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      ++bytesIn_;
      // The decoder keeps a partial packet between reads, so a packet may arrive in pieces.
      if (decoder_.feed(buf[i])) complete.push_back(decoder_.take());
    }
  }
  // Handled after the lock is released, since handlePacket takes it.
  for (const auto& p : complete) handlePacket(p);
}

void DeviceSimulator::handlePacket(const SimPacket& p) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(p);
    changed_.notify_all();
    // An empty packet to the magic address is answered by the next scripted answer, if there is
    // one, and otherwise by an empty packet from the device's own address.
    if (p.address == kMagicAddress && p.data.empty()) {
      ++magicCount_;
      if (!magicScript_.empty()) {
        enqueueLocked(magicScript_.front());
        magicScript_.pop_front();
      } else if (answerMagic_) {
        enqueueLocked({identity_.address, 0});
      }
      return;
    }
    if (p.address != identity_.address) {
      // The key joins both bytes: address 0x12 and command 0x34 give 0x1234. A handler for the
      // exact pair wins over one for the whole address, and an empty packet has no command byte to
      // look up.
      auto command = p.data.empty()
                         ? addressCommandHandlers_.end()
                         : addressCommandHandlers_.find(static_cast<uint16_t>(p.address << 8 | p.data[0]));
      auto behind = addressHandlers_.find(p.address);
      if (command != addressCommandHandlers_.end()) {
        handler = command->second;
      } else {
        if (behind == addressHandlers_.end()) return;  // force route and others
        handler = behind->second;
      }
    } else {
      if (p.data.empty()) return;
      // Two data bytes starting with 0 are the host's heartbeat answer; they are recorded and do
      // not reach a command handler.
      if (p.data.size() == 2 && p.data[0] == 0) {
        hbAnswers_.push_back(p.data[1]);
        return;
      }
      auto it = handlers_.find(p.data[0]);
      if (it == handlers_.end()) {
        unknown_.push_back(p);
        return;
      }
      handler = it->second;
    }
  }
  // Called on a copy and without the lock, so a handler can use send or register another handler
  // without a deadlock.
  handler(*this, p);
}

void DeviceSimulator::enqueueLocked(Bytes bytes) {
  if (silent_) return;  // decided now, not when the thread gets round to sending
  // The delay is fixed here, so a later answerLate does not move answers already queued.
  outQueue_.push_back({Clock::now() + std::chrono::milliseconds(lateMs_), std::move(bytes)});
  wake();
}

void DeviceSimulator::flushOut(Clock::time_point now) {
  // Looks at the front alone, so answers keep their order even when a later one has an earlier due
  // time.
  while (!outQueue_.empty() && outQueue_.front().due <= now) {
    Bytes bytes = std::move(outQueue_.front().bytes);
    outQueue_.pop_front();
    // What falls due while silent or without a peer is discarded, not kept for the next
    // connection.
    if (silent_ || peerFd_ < 0) continue;
    for (uint8_t b : bytes) {
      // Dropping comes first, so a dropped byte does not use up the corruption count. Corrupting
      // inverts the bits: 0x0F becomes 0xF0.
      if (dropBytes_ > 0) {
        --dropBytes_;
        continue;
      }
      if (corruptBytes_ > 0) {
        --corruptBytes_;
        b = static_cast<uint8_t>(~b);
      }
      if (writeBuf_.size() < kMaxWriteBuffer) writeBuf_.push_back(b);
    }
  }
  if (peerFd_ < 0 || writeBuf_.empty()) return;
  ssize_t put = write(peerFd_, writeBuf_.data(), writeBuf_.size());
  // After a short write the rest stays in the buffer, and the next poll asks for POLLOUT.
  if (put > 0) writeBuf_.erase(writeBuf_.begin(), writeBuf_.begin() + put);
}

void DeviceSimulator::dueHeartbeats(Clock::time_point now) {
  if (hbValues_.empty()) return;
  // Catches up on missed beats without shifting the rhythm: 250 ms after the due time, a period of
  // 100 ms yields three. The values are used in turn, so {1, 2} gives 1, 2, 1.
  while (now >= hbDue_) {
    uint8_t v = hbValues_[hbNext_++ % hbValues_.size()];
    enqueueLocked({identity_.address, 2, 0, v});
    hbDue_ += std::chrono::milliseconds(hbPeriodMs_);
  }
}

// ---- link level and commands ---------------------------------------------------------

void DeviceSimulator::setAnswerMagic(bool on) {
  std::lock_guard lock(mutex_);
  answerMagic_ = on;
}

void DeviceSimulator::scriptMagicAnswers(std::vector<Bytes> answers) {
  std::lock_guard lock(mutex_);
  magicScript_.assign(answers.begin(), answers.end());
}

// The bytes are address, length 2, then 0 and the value.
void DeviceSimulator::sendHeartbeat(uint8_t value) { sendRaw({identity_.address, 2, 0, value}); }

void DeviceSimulator::startHeartbeats(Bytes values, int periodMs) {
  std::lock_guard lock(mutex_);
  hbValues_ = std::move(values);
  hbNext_ = 0;
  // A period of 0 would keep dueHeartbeats in its loop for good, so 1 ms is the least.
  hbPeriodMs_ = std::max(1, periodMs);
  hbDue_ = Clock::now() + std::chrono::milliseconds(hbPeriodMs_);
  wake();
}

void DeviceSimulator::stopHeartbeats() {
  std::lock_guard lock(mutex_);
  // An empty list is what marks heartbeats as off; beats already queued still go out.
  hbValues_.clear();
}

Bytes DeviceSimulator::heartbeatAnswers() const {
  std::lock_guard lock(mutex_);
  return hbAnswers_;
}

void DeviceSimulator::onCommand(uint8_t command, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[command] = std::move(handler);
}

void DeviceSimulator::onAddress(uint8_t address, Handler handler) {
  std::lock_guard lock(mutex_);
  addressHandlers_[address] = std::move(handler);
}

void DeviceSimulator::onAddressCommand(uint8_t address, uint8_t command, Handler handler) {
  std::lock_guard lock(mutex_);
  addressCommandHandlers_[static_cast<uint16_t>(address << 8 | command)] = std::move(handler);
}

void DeviceSimulator::send(const SimPacket& packet) { sendRaw(packet.wire()); }

// Sends the bytes as they are, without framing, so a test can also send malformed packets.
void DeviceSimulator::sendRaw(const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  enqueueLocked(bytes);
}

// ---- records ------------------------------------------------------------------------

std::vector<SimPacket> DeviceSimulator::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<SimPacket> DeviceSimulator::unknownCommands() const {
  std::lock_guard lock(mutex_);
  return unknown_;
}

size_t DeviceSimulator::magicCount() const {
  std::lock_guard lock(mutex_);
  return magicCount_;
}

size_t DeviceSimulator::framingErrors() const {
  std::lock_guard lock(mutex_);
  // The count starts over when closePeerLocked replaces the decoder.
  return decoder_.errors();
}

uint64_t DeviceSimulator::bytesReceived() const {
  std::lock_guard lock(mutex_);
  return bytesIn_;
}

// Leaves the byte count and the framing errors alone.
void DeviceSimulator::clearRecords() {
  std::lock_guard lock(mutex_);
  received_.clear();
  unknown_.clear();
  hbAnswers_.clear();
  magicCount_ = 0;
}

bool DeviceSimulator::waitFor(const std::function<bool(const std::vector<SimPacket>&)>& pred,
                              int timeoutMs) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must use its argument and not call the
  // simulator. It is checked first, so packets received earlier count.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(received_); });
}

bool DeviceSimulator::waitForMagic(size_t atLeast, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return magicCount_ >= atLeast; });
}

// ---- faults -------------------------------------------------------------------------

void DeviceSimulator::dropNextBytes(size_t n) {
  std::lock_guard lock(mutex_);
  // Replaces the remaining count and takes effect at sending, so answers already queued are hit
  // too.
  dropBytes_ = n;
}

void DeviceSimulator::corruptNextBytes(size_t n) {
  std::lock_guard lock(mutex_);
  corruptBytes_ = n;
}

// The stray byte shifts the framing: with 10 00 behind it, the host reads address 03 and length
// 0x10.
void DeviceSimulator::injectOddByte() { sendRaw({0x03}); }

void DeviceSimulator::goSilent(bool on) {
  std::lock_guard lock(mutex_);
  // Packets are still received and recorded; just the answers are withheld.
  silent_ = on;
}

void DeviceSimulator::answerLate(int delayMs) {
  std::lock_guard lock(mutex_);
  lateMs_ = std::max(0, delayMs);
}

void DeviceSimulator::closeConnection() {
  std::lock_guard lock(mutex_);
  closePeerLocked();
  // The holder is bound before the listener closes, so the port is at no moment free for another
  // process.
  if (listenFd_ >= 0) holdPortLocked();
  closeSocketNow(listenFd_);  // keeps tcpPort_ for comeBack()
  wake();
}

void DeviceSimulator::closeConnectionGracefully() {
  std::lock_guard lock(mutex_);
  if (peerIsTcp_ && peerFd_ >= 0) {
    // shutdown takes effect at once even if the thread is polling the socket, which a plain close
    // would not ensure.
    shutdown(peerFd_, SHUT_RDWR);  // FIN, not a reset
    closeFd(peerFd_);
  } else {
    closePeerLocked();
  }
  if (listenFd_ >= 0) holdPortLocked();
  closeSocketNow(listenFd_);
  wake();
}

void DeviceSimulator::comeBack() {
  std::lock_guard lock(mutex_);
  // The new listener binds while the holder still has the port, and the holder goes afterwards.
  // Without a TCP port, or with a listener still open, nothing is reopened.
  if (tcpPort_ != 0 && listenFd_ < 0 && !listenOnLocked(tcpPort_))
    throw std::runtime_error("simulator: cannot listen again on its port");
  closeFd(holdFd_);
  wake();
}

}  // namespace vxsim
