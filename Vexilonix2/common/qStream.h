// Byte streams: one abstraction of a byte transport (file, TCP socket, serial port,
// USB, sharing server). A stream is four callbacks and the transport's own record,
// plus a push-back ring that lets a reader hand back bytes it cannot use yet.
//
// A stream has no lock. One thread may read (the only user of the push-back ring)
// while another writes; transports accept a get and a write at the same time.
#ifndef QSTREAM_H
#define QSTREAM_H

#include <atomic>

#include "qError.h"
#include "qTypes.h"

// Takes one byte: qErrNone with *byte set, qErrNotReady when none is there now,
// qErrEOF at the end of the stream, anything else is an error.
typedef qErr (*qStreamGetFunc)(uint8* byte, void* ref);
// Sends one byte.
typedef qErr (*qStreamPutFunc)(const uint8* byte, void* ref);
// Sends a block.
typedef qErr (*qStreamWriteFunc)(const uint8* data, size_t length, void* ref);
// Closes the transport and releases its record.
typedef qErr (*qStreamDeleteFunc)(void* ref);
// Waits at most timeoutMs for the transport's descriptor to become readable:
// qErrNone when readable (or hung up, so the next read reports it), qErrTimeout.
typedef qErr (*qStreamWaitFunc)(void* ref, uint32 timeoutMs);
// Makes the read that waits in the transport now, or else the next one, return
// qErrCancel without waiting (bytes already received are kept for later reads).
typedef void (*qStreamWakeFunc)(void* ref);

// Bytes a transport has received and not yet handed out. A buffering transport
// exposes its cursor here so that a one-byte read takes the next byte without a call
// into the transport. Only the reading thread moves next; end may also be pulled
// back to the buffer's start by the thread that replaces the connection, so that
// bytes of a lost connection are not handed out after it.
typedef struct qStreamWindow {
  const uint8* next;
  std::atomic<const uint8*> end;
} qStreamWindow;

// True when the window holds a byte.
static inline bool qStreamWindow_Holds(const qStreamWindow* window) {
  return window->next < window->end.load(std::memory_order_relaxed);
}

// Takes the next byte of the window: false, with *byte untouched, when it is empty.
// The one fast path of every buffered read.
static inline bool qStreamWindow_Take(qStreamWindow* window, uint8* byte) {
  if (!qStreamWindow_Holds(window)) return false;
  *byte = *window->next++;
  return true;
}

#define qSTREAM_CHECK 0x4321
#define qSTREAM_PUSHBACK_STEP 512

typedef struct qStream {
  qStreamGetFunc get;
  qStreamPutFunc put;
  qStreamWriteFunc write;
  qStreamDeleteFunc destroy;
  void* ref;
  // Push-back ring, absent until first needed; holds at most bufSize - 1 bytes.
  uint8* buffer;
  uint32 bufCount;
  uint32 bufSize;
  uint32 bufFirst;
  uint32 bufLast;
  uint16 check;
  // Optional: set by transports that have a descriptor to wait on (NULL: none).
  qStreamWaitFunc waitReadable;
  // Optional: the transport's receive cursor (NULL: none), served before get.
  qStreamWindow* window;
  // 1: a write never waits long for a device: it returns at once, or within a short
  // transfer time-out (a USB bulk write; it may still retry or reconnect), so a link may
  // write on its caller's thread. 0 by default.
  uint8 quickWrite;
  // Optional: set by transports whose reads wait (NULL: none); see qStream_WakeReader.
  qStreamWakeFunc wakeReader;
} qStream;

// True when stream is not NULL and carries the stream check word.
static inline bool qVALIDSTREAM(const qStream* stream) {
  return stream != nullptr && stream->check == qSTREAM_CHECK;
}

// Makes a stream from the callbacks (any may be NULL) and the transport record.
// The push-back ring starts empty. Returns NULL when memory runs out.
qStream* qStream_Create(qStreamGetFunc get, qStreamPutFunc put, qStreamWriteFunc write,
                        qStreamDeleteFunc destroy, void* ref);

// Reads exactly length bytes into destination, pushed-back bytes first.
// qErrNone: all delivered. qErrNotReady: nothing delivered, the bytes already taken
// wait in the push-back ring. qErrEOF: the bytes before the end are delivered.
// Any other error of the transport is returned and the bytes taken are dropped.
// qErrParam for an invalid stream or NULL destination, qErrMode without a get
// callback, qErrResource without working memory. length 0 returns qErrNone.
// A byte already in the transport's window is taken inline, as getc does, because
// the link engine reads every byte one call at a time; everything else goes to
// qStream_ReadTransport.
static inline qErr qStream_Read(qStream* stream, uint8* destination, size_t length);

// qStream_Read without the inline window step; call qStream_Read instead.
qErr qStream_ReadTransport(qStream* stream, uint8* destination, size_t length);

static inline qErr qStream_Read(qStream* stream, uint8* destination, size_t length) {
  if (length == 1 && qVALIDSTREAM(stream) && destination != nullptr && stream->bufCount == 0 &&
      stream->window != nullptr && qStreamWindow_Take(stream->window, destination)) {
    return qErrNone;
  }
  return qStream_ReadTransport(stream, destination, length);
}

// Writes length bytes: one write callback call for blocks above one byte when there
// is one, else the put callback byte by byte up to the first error. A single byte
// goes through write when there is no put. qErrParam for an invalid stream or NULL
// data, qErrMode with neither callback.
qErr qStream_Write(qStream* stream, const uint8* data, size_t length);

// Reads one record ending in the delimiter (consumed, not stored), at most
// maxLength bytes, into buffer; *count (when count is not NULL) gets its length.
// qErrEOF with *count 0 when the stream ended before any byte; qErrNotReady when
// the record is not complete yet (every byte taken is pushed back, so
// the next call reads them again).
// qErrParam for an invalid stream, NULL buffer or delimiter, delimiterLength 0 or
// maxLength 0; qErrResource without working memory.
qErr qStream_ReadRecord(qStream* stream, uint8* buffer, size_t* count, size_t maxLength,
                        const uint8* delimiter, size_t delimiterLength);

// Writes the data, then (when that succeeded) the delimiter.
// qErrParam for an invalid stream, NULL data or delimiter, or delimiterLength 0.
qErr qStream_WriteRecord(qStream* stream, const uint8* data, size_t length, const uint8* delimiter,
                         size_t delimiterLength);

// Reads a zero-terminated record of at most size - 1 bytes and terminates it in
// buffer on success. qErrParam when size is below 2.
qErr qStream_ReadCString(qStream* stream, char* buffer, size_t size);

// Writes the text and one zero byte.
qErr qStream_WriteCString(qStream* stream, const char* text);

// Reads a record ending in the characters of delimiter (its terminator excluded),
// at most size - 1 bytes, and terminates it in buffer on success.
qErr qStream_ReadCStringRecord(qStream* stream, char* buffer, size_t size, const char* delimiter);

// Writes the text without its terminator, then delimiter with its terminator.
qErr qStream_WriteCStringRecord(qStream* stream, const char* text, const char* delimiter);

// Copies bytes one at a time from source's get to destination's put until source
// reports qErrEOF (then qErrNone); any other error of either side is returned.
// The source's push-back ring is not consulted. qErrParam for an invalid stream,
// qErrMode when source has no get or destination no put callback.
qErr qStream_Flush(qStream* source, qStream* destination);

// Runs the delete callback (when there is one), frees the stream and sets *stream
// to NULL in every case. Returns the callback's result (qErrNone without one),
// qErrParam when stream or *stream is NULL or invalid.
qErr qStream_Destroy(qStream** stream);

// Returns qErrNone at once when a read may find bytes without waiting (push-back
// ring not empty, or a transport without descriptor); otherwise waits at most
// timeoutMs for the transport's descriptor: qErrNone when readable or hung up,
// qErrTimeout when nothing came. qErrParam for an invalid stream. Reads never wait.
qErr qStream_WaitReadable(qStream* stream, uint32 timeoutMs);

// Ends the wait of the read in progress (or of the next read) on a transport whose
// reads wait: that read returns qErrCancel at once. qErrNone; qErrMode for a transport
// that cannot be woken (its reads end by their own time-out); qErrParam for an invalid
// stream.
qErr qStream_WakeReader(qStream* stream);

// Appends one byte to the push-back ring (made with 512 bytes on first use, grown
// by 512 when full). qErrParam for NULL, qErrMemory when it cannot be made or grown
// (its contents are kept).
qErr qStreamBufferChar(qStream* stream, uint8 byte);

// Takes the oldest pushed-back byte; false when there is none.
bool sStreamGetBufferedChar(qStream* stream, uint8* byte);

// File streams over a qFile.

// Opens path for reading: a stream with a get and a delete callback.
// qErrResource for a NULL argument, a file that cannot be opened or no memory.
qErr qStream_CreateFileInput(const char* path, qStream** stream);

// Opens path for writing (created or truncated): put, write and delete callbacks.
// On failure *stream is NULL and the result is qErrResource.
qErr qStream_CreateFileOutput(const char* path, qStream** stream);

// File stream callbacks; ref is the open qFile. qErrIO for a NULL file.
qErr sFileStreamGet(uint8* byte, void* ref);        // qErrEOF at the end
qErr sFileStreamPut(const uint8* byte, void* ref);  // qErrIO when nothing written
qErr sFileStreamWrite(const uint8* data, size_t length, void* ref);
qErr sFileStreamDelete(void* ref);  // closes the file

// Transport streams; each platform provides them. Destroy them with qStream_Destroy.

// Connects a TCP socket to address (IPv4, network byte order) and port (host order)
// and gives a stream with get, put, write and delete callbacks that reconnects by
// itself when the connection is lost; reads never block. *stream is set to NULL
// first. qErrResource for a NULL stream pointer, no memory, a failed connection or a
// failed stream creation.
qErr qStream_CreateSocket(uint32 address, uint16 port, qStream** stream);

// The serial rate of baudIndex in the platform's one rate table, slowest first:
// 2400, 4800, 9600, 19200, 38400, 57600, 115200 and 230400 for indices 0 to 7; 0 for
// any other index, which ends the table. Every user of a baud index walks this table.
uint32 qStream_SerialRate(uint32 baudIndex);

// Opens a serial port and configures it: speed from baudIndex (qStream_SerialRate;
// any index outside the table gives speed 0),
// even parity when parity is non-zero, 7 data bits when sevenBits is 1 (else 8), two
// stop bits when twoStopBits is 1 (else one). Gives a stream with get, put, write and
// delete callbacks. qErrResource when sevenBits or twoStopBits is above 1, port or
// stream is NULL, or memory runs out; qErrNotFound for a missing port;
// qErrPermission when access is denied; qErrIO for any other failure to open or
// configure. On failure the port is closed again and *stream stays NULL.
qErr qStream_CreateSerial(const char* port, uint32 baudIndex, uint8 parity, uint32 sevenBits,
                          uint32 twoStopBits, qStream** stream);

// Opens the USB device of the family with that serial number and returns it as
// *stream, which is set to NULL first. qErrParam for serial 0 or a NULL stream
// pointer, qErrMemory when the stream records cannot be made, qErrResource when the
// device record cannot be made, else the open's result. Whatever was opened is closed
// again on failure. The stream holds the device open until qStream_Destroy.
qErr qStream_CreateUSB(uint32 serial, qStream** stream);

// A client stream to the sharing server at ipAddress (IPv4, network byte order) and
// port (host order): each write goes to the server as one frame per whole packet it
// holds; the frames from the server are read as their bytes in order. The connection is
// made in the background, so creation succeeds whether or not the server listens yet;
// without a server every read reports qErrNotReady after 1 s. *stream is set to NULL
// first. qErrParam for a NULL stream pointer, qErrMemory when a record, socket, poller
// or thread cannot be made, qErrConnection when a connect fails (always for address 0
// or port 0), qErrResource when the stream cannot be made. A write reports qErrMemory
// or qErrIO when a frame could not be made or sent within 100 attempts 1 ms apart; the
// relay then waits up to 2 s for the server socket to take each frame, so a burst beyond
// the socket's queue is not lost.
qErr qStream_CreateClient(uint32 ipAddress, uint16 port, qStream** stream);

#endif
