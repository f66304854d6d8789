#include "HID_SDPLoader.h"

#include <hidapi.h>

#include <climits>
#include <cstring>

#include "Log.h"

namespace {

constexpr size_t kInputReportSize = 65;  // report ID and 64 bytes, the largest the ROM sends
constexpr uint8 kHabReportId = 3;
constexpr size_t kHabReportCount = 5;  // report 3: its ID and the 4-byte HAB mode
constexpr size_t kReplySize = 70;      // report 3 and report 4
constexpr size_t kReplyWordAt = 6;     // behind report 3 and the ID of report 4
constexpr unsigned kMaxWordOffset = 15;
// A reply is 70 bytes; a device that keeps sending is cut off here.
constexpr size_t kMaxReplyBytes = 4096;

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16 vendor, uint16 product) : vid(vendor), pid(product) {}

HID_SDPLoader::~HID_SDPLoader() {
  if (handle) hid_close(handle);
  handle = nullptr;
  hid_exit();
}

bool HID_SDPLoader::init() {
  hid_init();
  if (!handle) handle = hid_open(vid, pid, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
  return handle != nullptr;
}

SDPTransfer HID_SDPLoader::writeData(const std::vector<uint8>& report) {
  if (!handle) return {qErrNotReady, 0};
  const int written = hid_write(handle, report.data(), report.size());
  if (written < 0) return {qErrWrite, 0};
  return {qErrNone, size_t(written)};
}

SDPTransfer HID_SDPLoader::readData(std::vector<uint8>& out, unsigned timeoutMs) {
  if (!handle) return {qErrNotReady, 0};
  const int wait = timeoutMs > unsigned(INT_MAX) ? INT_MAX : int(timeoutMs);
  uint8 buffer[kInputReportSize];
  size_t sum = 0;
  while (sum < kMaxReplyBytes) {
    std::memset(buffer, 0, sizeof buffer);
    int got = hid_read_timeout(handle, buffer, sizeof buffer, wait);
    if (got <= 0) break;
    size_t count = buffer[0] == kHabReportId ? kHabReportCount : size_t(got);
    if (count > sizeof buffer) count = sizeof buffer;
    out.insert(out.end(), buffer, buffer + count);
    sum += count;
  }
  return {qErrNone, sum};
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8>& reply, unsigned offset, uint32& value) {
  if (reply.size() != kReplySize || offset > kMaxWordOffset) return false;
  const uint8* word = reply.data() + offset + kReplyWordAt;
  value |= uint32(word[0]) | uint32(word[1]) << 8 | uint32(word[2]) << 16 | uint32(word[3]) << 24;
  return true;
}
