#include "qStream.h"

#include "qFile.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Reads of up to this many bytes collect into the stack, longer ones into the heap.
constexpr size_t kStackCollect = 64;

// Working memory for bytes collected before they are handed over.
class Collector {
 public:
  // 64 bytes still use the stack and 65 go to the heap. heap_ must stay declared before data_,
  // because members are initialised in declaration order and data_ reads heap_. When the
  // allocation fails data() is NULL, which callers must test.
  explicit Collector(size_t length)
      : heap_(length > kStackCollect ? new (std::nothrow) uint8[length] : nullptr),
        data_(length > kStackCollect ? heap_ : stack_) {}
  ~Collector() { delete[] heap_; }
  // A copy would free heap_ twice, and its data_ could point into the other object's stack_.
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  uint8* data() const { return data_; }

 private:
  uint8 stack_[kStackCollect];
  uint8* heap_;
  uint8* data_;
};

// Replaces the ring with one 512 bytes larger and lays its contents out from index 0. The old
// storage is released only after the new one exists, so a failure leaves the ring as it was.
qErr sGrowRing(qStream* stream) {
  if (stream->bufSize > UINT32_MAX - qSTREAM_PUSHBACK_STEP) return qErrMemory;
  const uint32 size = stream->bufSize + qSTREAM_PUSHBACK_STEP;
  uint8* storage = new (std::nothrow) uint8[size];
  if (storage == nullptr) return qErrMemory;
  uint32 moved = 0;
  if (stream->buffer != nullptr) {
    // Oldest first: from the read index to the end, then the wrapped part.
    for (uint32 i = 0; i < stream->bufCount; ++i) {
      storage[moved++] = stream->buffer[(stream->bufFirst + i) % stream->bufSize];
    }
    delete[] stream->buffer;
  }
  stream->buffer = storage;
  stream->bufSize = size;
  // The contents now start at 0 without a wrap. A full 512-byte ring holds 511 bytes, so after
  // growing to 1024 the next byte goes to index 511.
  stream->bufFirst = 0;
  stream->bufLast = moved;
  return qErrNone;
}

// Pushes back bytes taken by a read that could not complete, in their order.
void sPushBack(qStream* stream, const uint8* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (qStreamBufferChar(stream, bytes[i]) != qErrNone) return;
  }
}

// One byte from the push-back ring, else from the transport.
inline qErr sNextByte(qStream* stream, uint8* byte) {
  // The transport is asked only when the ring is empty. sPushBack depends on this: when get
  // reports qErrNotReady the ring has been drained, so appending the taken bytes restores their
  // original order.
  if (stream->bufCount != 0 && sStreamGetBufferedChar(stream, byte)) return qErrNone;
  return stream->get(byte, stream->ref);
}

}  // namespace

qStream* qStream_Create(qStreamGetFunc get, qStreamPutFunc put, qStreamWriteFunc write,
                        qStreamDeleteFunc destroy, void* ref) {
  // The empty braces zero the fields not set below: the ring is absent, and waitReadable and
  // window stay NULL until a transport fills them in.
  qStream* stream = new (std::nothrow) qStream{};
  if (stream == nullptr) return nullptr;
  stream->get = get;
  stream->put = put;
  stream->write = write;
  stream->destroy = destroy;
  stream->ref = ref;
  stream->check = qSTREAM_CHECK;
  return stream;
}

qErr qStreamBufferChar(qStream* stream, uint8 byte) {
  if (stream == nullptr) return qErrParam;
  // The buffer test must come first, because bufSize is 0 before the first use and bufSize - 1
  // would wrap to the largest uint32. Afterwards the ring grows when one slot is left, at 511
  // bytes of 512.
  if (stream->buffer == nullptr || stream->bufCount >= stream->bufSize - 1) {
    const qErr err = sGrowRing(stream);
    if (err != qErrNone) return err;
  }
  stream->buffer[stream->bufLast] = byte;
  stream->bufLast = (stream->bufLast + 1) % stream->bufSize;
  ++stream->bufCount;
  return qErrNone;
}

bool sStreamGetBufferedChar(qStream* stream, uint8* byte) {
  if (stream == nullptr || byte == nullptr || stream->bufCount == 0) return false;
  *byte = stream->buffer[stream->bufFirst];
  stream->bufFirst = (stream->bufFirst + 1) % stream->bufSize;
  --stream->bufCount;
  return true;
}

namespace {

// Gathers the bytes apart from destination, so that destination stays untouched unless the read
// completes or the stream ends.
__attribute__((noinline)) qErr sReadCollecting(qStream* stream, uint8* destination, size_t length) {
  if (!qVALIDSTREAM(stream) || destination == nullptr) return qErrParam;
  if (stream->get == nullptr) return qErrMode;
  if (length == 0) return qErrNone;
  Collector collected(length);
  uint8* bytes = collected.data();
  if (bytes == nullptr) return qErrResource;
  for (size_t k = 0; k < length; ++k) {
    const qErr err = sNextByte(stream, &bytes[k]);
    if (err == qErrNone) continue;
    // Only these two results keep the bytes already taken: the first returns them to the ring for
    // the next read, the second hands over the k bytes before the end. Other errors fall through
    // and drop them.
    if (err == qErrNotReady) {
      sPushBack(stream, bytes, k);
    } else if (err == qErrEOF) {
      std::memcpy(destination, bytes, k);
    }
    return err;
  }
  std::memcpy(destination, bytes, length);
  return qErrNone;
}

}  // namespace

qErr qStream_ReadTransport(qStream* stream, uint8* destination, size_t length) {
  // The link engine's hot path: one byte, nothing pushed back. The get callback
  // stores the byte only when it has one, so it may write to destination directly.
  if (length == 1 && qVALIDSTREAM(stream) && destination != nullptr && stream->get != nullptr &&
      stream->bufCount == 0) {
    return stream->get(destination, stream->ref);
  }
  return sReadCollecting(stream, destination, length);
}

qErr qStream_Write(qStream* stream, const uint8* data, size_t length) {
  if (!qVALIDSTREAM(stream) || data == nullptr) return qErrParam;
  if (stream->write == nullptr && stream->put == nullptr) return qErrMode;
  if (length == 0) return qErrNone;
  if (stream->write != nullptr && (length > 1 || stream->put == nullptr)) {
    return stream->write(data, length, stream->ref);
  }
  // Reached for a single byte when there is a put, or for a block of any length when there is no
  // write. Bytes before a failing one have already been sent.
  for (size_t i = 0; i < length; ++i) {
    const qErr err = stream->put(&data[i], stream->ref);
    if (err != qErrNone) return err;
  }
  return qErrNone;
}

qErr qStream_ReadRecord(qStream* stream, uint8* buffer, size_t* count, size_t maxLength,
                        const uint8* delimiter, size_t delimiterLength) {
  if (!qVALIDSTREAM(stream) || buffer == nullptr || delimiter == nullptr || delimiterLength == 0 ||
      maxLength == 0) {
    return qErrParam;
  }
  if (stream->get == nullptr) return qErrMode;
  // Keeps the size of the second collector, maxLength + delimiterLength, from wrapping to a small
  // number.
  if (maxLength > SIZE_MAX - delimiterLength) return qErrResource;
  Collector collected(maxLength);
  // Every byte taken, delimiter bytes included: a record that is not complete yet goes
  // back whole, so that a delimiter split across two reads is still found.
  Collector takenBytes(maxLength + delimiterLength);
  uint8* record = collected.data();
  uint8* taken = takenBytes.data();
  if (record == nullptr || taken == nullptr) return qErrResource;
  size_t stored = 0;
  size_t matched = 0;
  // Ends on a full delimiter or a full buffer, and both count as success.
  while (matched < delimiterLength && stored < maxLength) {
    uint8 byte;
    const qErr err = qStream_Read(stream, &byte, 1);
    // A stream that ends after some data yields that data as a last record without its delimiter;
    // the next call then reports the end.
    if (err == qErrEOF && stored != 0) break;
    // The failed read found the ring empty, so the bytes go back in the order they came and the
    // next call starts the record again from its first byte.
    if (err == qErrNotReady) sPushBack(stream, taken, stored + matched);
    if (err == qErrEOF && count != nullptr) *count = 0;
    if (err != qErrNone) return err;
    // The index stays in range because the loop condition holds stored below maxLength and matched
    // below delimiterLength.
    taken[stored + matched] = byte;
    if (byte == delimiter[matched]) {
      ++matched;
    } else {
      record[stored++] = byte;
    }
  }
  // buffer is written only here, so calls that return an error leave it as it was.
  std::memcpy(buffer, record, stored);
  if (count != nullptr) *count = stored;
  return qErrNone;
}

qErr qStream_WriteRecord(qStream* stream, const uint8* data, size_t length, const uint8* delimiter,
                         size_t delimiterLength) {
  if (!qVALIDSTREAM(stream) || data == nullptr || delimiter == nullptr || delimiterLength == 0) {
    return qErrParam;
  }
  const qErr err = qStream_Write(stream, data, length);
  if (err != qErrNone) return err;
  return qStream_Write(stream, delimiter, delimiterLength);
}

qErr qStream_ReadCStringRecord(qStream* stream, char* buffer, size_t size, const char* delimiter) {
  if (buffer == nullptr || delimiter == nullptr || size < 2) return qErrParam;
  size_t count = 0;
  // size - 1 leaves room for the terminator added below. A delimiter without characters has length
  // 0, which qStream_ReadRecord refuses with qErrParam.
  const qErr err = qStream_ReadRecord(stream, reinterpret_cast<uint8*>(buffer), &count, size - 1,
                                      reinterpret_cast<const uint8*>(delimiter), std::strlen(delimiter));
  if (err == qErrNone) buffer[count] = '\0';
  return err;
}

qErr qStream_ReadCString(qStream* stream, char* buffer, size_t size) {
  // The delimiter is the zero byte itself, so its length is passed as 1; strlen would count 0.
  static const char kZero[1] = {'\0'};
  if (buffer == nullptr || size < 2) return qErrParam;
  size_t count = 0;
  const qErr err = qStream_ReadRecord(stream, reinterpret_cast<uint8*>(buffer), &count, size - 1,
                                      reinterpret_cast<const uint8*>(kZero), 1);
  if (err == qErrNone) buffer[count] = '\0';
  return err;
}

qErr qStream_WriteCStringRecord(qStream* stream, const char* text, const char* delimiter) {
  if (text == nullptr || delimiter == nullptr) return qErrParam;
  // The + 1 sends the delimiter's terminator as well, so the length is at least 1 and passes the
  // zero test in qStream_WriteRecord.
  return qStream_WriteRecord(stream, reinterpret_cast<const uint8*>(text), std::strlen(text),
                             reinterpret_cast<const uint8*>(delimiter), std::strlen(delimiter) + 1);
}

qErr qStream_WriteCString(qStream* stream, const char* text) {
  return qStream_WriteCStringRecord(stream, text, "");
}

qErr qStream_Flush(qStream* source, qStream* destination) {
  if (!qVALIDSTREAM(source) || !qVALIDSTREAM(destination)) return qErrParam;
  if (source->get == nullptr || destination->put == nullptr) return qErrMode;
  for (;;) {
    uint8 byte;
    qErr err = source->get(&byte, source->ref);
    if (err == qErrEOF) return qErrNone;
    // qErrNotReady also ends the copy here, so a source that merely has no byte yet stops it; what
    // was put so far stays written.
    if (err != qErrNone) return err;
    err = destination->put(&byte, destination->ref);
    if (err != qErrNone) return err;
  }
}

qErr qStream_Destroy(qStream** stream) {
  if (stream == nullptr) return qErrParam;
  // The caller's pointer is cleared before the record is examined, so it is NULL even when the
  // check word is wrong. Such a record is neither closed nor freed.
  qStream* victim = *stream;
  *stream = nullptr;
  if (!qVALIDSTREAM(victim)) return qErrParam;
  // The result is kept rather than returned at once, so the ring and the record are freed even
  // when closing the transport fails.
  const qErr err = victim->destroy != nullptr ? victim->destroy(victim->ref) : qErrNone;
  delete[] victim->buffer;
  victim->check = 0;
  delete victim;
  return err;
}

qErr qStream_WaitReadable(qStream* stream, uint32 timeoutMs) {
  if (!qVALIDSTREAM(stream)) return qErrParam;
  // Pushed-back bytes can be read without the transport, so waiting on its descriptor could delay
  // data that is already here.
  if (stream->bufCount != 0 || stream->waitReadable == nullptr) return qErrNone;
  return stream->waitReadable(stream->ref, timeoutMs);
}

qErr qStream_WakeReader(qStream* stream) {
  if (!qVALIDSTREAM(stream)) return qErrParam;
  if (stream->wakeReader == nullptr) return qErrMode;
  stream->wakeReader(stream->ref);
  return qErrNone;
}

// File streams.

qErr sFileStreamGet(uint8* byte, void* ref) {
  if (ref == nullptr) return qErrIO;
  return qFile_Read(static_cast<qFile*>(ref), byte, 1, nullptr);
}

qErr sFileStreamWrite(const uint8* data, size_t length, void* ref) {
  if (ref == nullptr) return qErrIO;
  size_t written = 0;
  const qErr err = qFile_Write(static_cast<qFile*>(ref), data, length, &written);
  if (err != qErrNone) return err;
  // A short write would lose the rest without a word: it fails like an empty one.
  return written == length ? qErrNone : qErrIO;
}

qErr sFileStreamPut(const uint8* byte, void* ref) { return sFileStreamWrite(byte, 1, ref); }

qErr sFileStreamDelete(void* ref) {
  if (ref == nullptr) return qErrIO;
  qFile* file = static_cast<qFile*>(ref);
  return qFile_Close(&file);
}

namespace {

// Clears *stream before the first failure exit, so a caller that ignores the result finds NULL and
// not an old pointer.
qErr sCreateFileStream(const char* path, uint32 mode, qStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (path == nullptr || stream == nullptr) return qErrResource;
  qFile* file = qFile_Open(path, mode);
  if (file == nullptr) return qErrResource;
  const bool reading = mode == qFileModeRead;
  // Each direction gets only its own callbacks; a write to an input stream or a read from an
  // output stream therefore returns qErrMode.
  qStream* created = qStream_Create(reading ? sFileStreamGet : nullptr, reading ? nullptr : sFileStreamPut,
                                    reading ? nullptr : sFileStreamWrite, sFileStreamDelete, file);
  // Without a stream nothing would own the open file, so it is closed here. Once created, the
  // stream owns it through sFileStreamDelete.
  if (created == nullptr) {
    qFile_Close(&file);
    return qErrResource;
  }
  *stream = created;
  return qErrNone;
}

}  // namespace

qErr qStream_CreateFileInput(const char* path, qStream** stream) {
  return sCreateFileStream(path, qFileModeRead, stream);
}

qErr qStream_CreateFileOutput(const char* path, qStream** stream) {
  return sCreateFileStream(path, qFileModeWrite, stream);
}
