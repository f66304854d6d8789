/*
 * Drives the generic stream layer through callbacks that replay scripted results, so that a test
 * decides what the transport returns and then checks bytes, error codes and call counts.
 * MakeStream passes a Script as the ref of the stream; the callbacks consume its steps and update
 * its counters and written bytes, and tests may change the script between calls. Pushed-back bytes
 * wait in a ring inside the stream, which qStream_Read uses before it asks the transport. A Script
 * has to outlive its stream, because destroying the stream calls ScriptDelete with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "StreamTest.h"
#include "qStream.h"

namespace {

// A scripted transport: get hands out the queued results one by one and answers
// qErrNotReady when the queue is empty; put and write record what they were given.
struct Script {
  struct Step {
    qErr err;
    uint8 byte;
  };
  std::deque<Step> steps;
  std::vector<uint8> written;
  int getCalls = 0;
  int putCalls = 0;
  int writeCalls = 0;
  int deleteCalls = 0;
  int waitCalls = 0;
  // putFailsAt is the error code to return and putFailIndex the zero-based put call that returns
  // it. SIZE_MAX lets all puts succeed.
  qErr putFailsAt = qErrNone;
  size_t putFailIndex = SIZE_MAX;
  qErr deleteResult = qErrNone;

  void bytes(std::initializer_list<uint8> list) {
    for (uint8 b : list) steps.push_back({qErrNone, b});
  }
  // The zero is filler: ScriptGet does not store the byte of a step that carries an error.
  void fail(qErr err) { steps.push_back({err, 0}); }
};

qErr ScriptGet(uint8* byte, void* ref) {
  auto* s = static_cast<Script*>(ref);
  ++s->getCalls;
  if (s->steps.empty()) return qErrNotReady;
  // The step is removed even when it is an error, so an error is reported once and the next call
  // goes on with whatever follows it.
  const Script::Step step = s->steps.front();
  s->steps.pop_front();
  if (step.err == qErrNone) *byte = step.byte;
  return step.err;
}

qErr ScriptPut(const uint8* byte, void* ref) {
  auto* s = static_cast<Script*>(ref);
  // The counter goes up before the failure is returned, so a failing put is counted although its
  // byte is not recorded.
  if (static_cast<size_t>(s->putCalls++) == s->putFailIndex) return s->putFailsAt;
  s->written.push_back(*byte);
  return qErrNone;
}

qErr ScriptWrite(const uint8* data, size_t length, void* ref) {
  auto* s = static_cast<Script*>(ref);
  ++s->writeCalls;
  s->written.insert(s->written.end(), data, data + length);
  return qErrNone;
}

qErr ScriptDelete(void* ref) {
  auto* s = static_cast<Script*>(ref);
  ++s->deleteCalls;
  return s->deleteResult;
}

// Returning qErrTimeout lets a test tell a real call to this callback from the immediate qErrNone
// the stream gives without it.
qErr ScriptWait(void* ref, uint32) {
  ++static_cast<Script*>(ref)->waitCalls;
  return qErrTimeout;
}

using vxtest::StreamPtr;

// A flag set to false passes a null callback, which is how a stream is told that it lacks that
// operation; using it then gives qErrMode.
StreamPtr MakeStream(Script& s, bool get = true, bool put = true, bool write = true) {
  return StreamPtr(qStream_Create(get ? ScriptGet : nullptr, put ? ScriptPut : nullptr,
                                  write ? ScriptWrite : nullptr, ScriptDelete, &s));
}

std::vector<uint8> Bytes(const char* text) { return std::vector<uint8>(text, text + std::strlen(text)); }

TEST(qStreamRead, NotReadyKeepsTheBytesForTheNextRead) {
  Script s;
  s.bytes({1, 2});
  auto stream = MakeStream(s);
  uint8 out[4] = {9, 9, 9, 9};
  // Two of the four bytes arrive before the queue runs dry. They go into the ring and out keeps
  // its 9s, so the caller can simply repeat the same request later.
  EXPECT_EQ(qStream_Read(stream.get(), out, 4), qErrNotReady);
  EXPECT_EQ(stream->bufCount, 2u);
  EXPECT_EQ(out[0], 9);  // nothing delivered
  s.bytes({3, 4});
  // The first two bytes now come from the ring and the last two from the transport, in their
  // original order.
  ASSERT_EQ(qStream_Read(stream.get(), out, 4), qErrNone);
  EXPECT_EQ(std::vector<uint8>(out, out + 4), (std::vector<uint8>{1, 2, 3, 4}));
  EXPECT_EQ(stream->bufCount, 0u);
}

TEST(qStreamRead, EndOfStreamDeliversWhatCameBefore) {
  Script s;
  s.bytes({7, 8, 9});
  s.fail(qErrEOF);
  auto stream = MakeStream(s);
  // Three bytes arrive for a request of four, so 0x55 marks the slot that must stay untouched.
  uint8 out[4] = {0, 0, 0, 0x55};
  EXPECT_EQ(qStream_Read(stream.get(), out, 4), qErrEOF);
  EXPECT_EQ(std::vector<uint8>(out, out + 4), (std::vector<uint8>{7, 8, 9, 0x55}));
}

TEST(qStreamRead, OtherErrorDropsTheBytesRead) {
  Script s;
  s.bytes({1, 2});
  s.fail(qErrIO);
  s.bytes({3});
  auto stream = MakeStream(s);
  uint8 out[3] = {0, 0, 0};
  // Unlike qErrNotReady, this error loses the 1 and 2 already taken from the transport: they are
  // neither delivered nor pushed back. The next read therefore starts with the 3 queued behind the
  // error.
  EXPECT_EQ(qStream_Read(stream.get(), out, 3), qErrIO);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(stream->bufCount, 0u);
  ASSERT_EQ(qStream_Read(stream.get(), out, 1), qErrNone);
  EXPECT_EQ(out[0], 3);
}

TEST(qStreamRead, RefusesBadArguments) {
  Script s;
  auto stream = MakeStream(s);
  auto noGet = MakeStream(s, false);
  uint8 byte = 0;
  EXPECT_EQ(qStream_Read(nullptr, &byte, 1), qErrParam);
  EXPECT_EQ(qStream_Read(stream.get(), nullptr, 1), qErrParam);
  EXPECT_EQ(qStream_Read(noGet.get(), &byte, 1), qErrMode);
  // A request for no bytes succeeds without calling get, as the zero count below confirms.
  EXPECT_EQ(qStream_Read(stream.get(), &byte, 0), qErrNone);
  EXPECT_EQ(s.getCalls, 0);
  // The copy differs from a working stream only in its check field, so that field alone must cause
  // the refusals. It is never destroyed, since it stands on the stack.
  qStream forged = *stream;
  forged.check = 0x1234;
  EXPECT_EQ(qStream_Read(&forged, &byte, 1), qErrParam);
  EXPECT_EQ(qStream_Write(&forged, &byte, 1), qErrParam);
  EXPECT_EQ(qStream_WaitReadable(&forged, 0), qErrParam);
}

TEST(qStreamPushBack, RingGrowsAtThe512thByte) {
  Script s;
  auto stream = MakeStream(s);
  EXPECT_EQ(stream->buffer, nullptr);
  // The ring is allocated on the first push, not at creation. Its 512 slots take 511 bytes without
  // growing, and the next push doubles it.
  for (int i = 0; i < 511; ++i) ASSERT_EQ(qStreamBufferChar(stream.get(), uint8(i)), qErrNone);
  EXPECT_EQ(stream->bufSize, 512u);
  ASSERT_EQ(qStreamBufferChar(stream.get(), uint8(511)), qErrNone);
  EXPECT_EQ(stream->bufSize, 1024u);
  EXPECT_EQ(stream->bufCount, 512u);
  for (int i = 512; i < 600; ++i) ASSERT_EQ(qStreamBufferChar(stream.get(), uint8(i)), qErrNone);
  EXPECT_EQ(stream->bufSize, 1024u);  // 600 bytes: grown once
  std::vector<uint8> out(600);
  ASSERT_EQ(qStream_Read(stream.get(), out.data(), out.size()), qErrNone);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], uint8(i)) << i;
  EXPECT_EQ(s.getCalls, 0);
}

TEST(qStreamPushBack, GrowingAWrappedRingKeepsTheOrder) {
  Script s;
  auto stream = MakeStream(s);
  uint8 byte = 0;
  // next numbers the bytes pushed in and expected the bytes taken out. Both are cut to uint8 in
  // the same way, so equal positions give equal values even after they pass 255.
  uint32 next = 0;
  uint32 expected = 0;
  for (int i = 0; i < 400; ++i) qStreamBufferChar(stream.get(), uint8(next++));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(sStreamGetBufferedChar(stream.get(), &byte));
    ASSERT_EQ(byte, uint8(expected++));
  }
  // 100 waiting from index 300; 500 more wrap past the end and force a growth.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(qStreamBufferChar(stream.get(), uint8(next++)), qErrNone);
  // With 100 bytes waiting, the 412th of the 500 pushes brings the count to 512 and doubles the
  // ring. The contents are wrapped at that point, so growth has to keep them in order from the
  // oldest byte, not from slot 0.
  EXPECT_EQ(stream->bufSize, 1024u);
  while (sStreamGetBufferedChar(stream.get(), &byte)) ASSERT_EQ(byte, uint8(expected++));
  // Equality means that all 900 bytes, 400 and then 500, came out, with none lost or repeated.
  EXPECT_EQ(expected, next);
  EXPECT_FALSE(sStreamGetBufferedChar(stream.get(), &byte));
  EXPECT_EQ(qStreamBufferChar(nullptr, 1), qErrParam);
}

// put and write say which callbacks the stream gets; putCalls and writeCalls are the numbers of
// calls expected for a write of length bytes.
struct WriteCase {
  const char* name;
  bool put;
  bool write;
  size_t length;
  qErr result;
  int putCalls;
  int writeCalls;
};

TEST(qStreamWrite, ChoosesPutOrWrite) {
  // With both callbacks, a single byte goes through put and a longer block through one write call.
  // With only one, that one does the work: ten bytes become ten puts, or a single byte becomes a
  // write of length 1. The missing callbacks are noticed even for an empty write, so the last case
  // gives qErrMode and not qErrNone.
  const WriteCase cases[] = {
      {"one byte, write only", false, true, 1, qErrNone, 0, 1},
      {"ten bytes, put only", true, false, 10, qErrNone, 10, 0},
      {"one byte, both", true, true, 1, qErrNone, 1, 0},
      {"block, both", true, true, 5, qErrNone, 0, 1},
      {"nothing, both", true, true, 0, qErrNone, 0, 0},
      {"neither", false, false, 3, qErrMode, 0, 0},
      {"nothing, neither", false, false, 0, qErrMode, 0, 0},
  };
  const uint8 data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const auto& c : cases) {
    Script s;
    auto stream = MakeStream(s, true, c.put, c.write);
    EXPECT_EQ(qStream_Write(stream.get(), data, c.length), c.result) << c.name;
    EXPECT_EQ(s.putCalls, c.putCalls) << c.name;
    EXPECT_EQ(s.writeCalls, c.writeCalls) << c.name;
    if (c.result == qErrNone) {
      EXPECT_EQ(s.written, std::vector<uint8>(data, data + c.length)) << c.name;
    }
  }
}

TEST(qStreamWrite, PutStopsAtTheFirstError) {
  Script s;
  s.putFailIndex = 3;
  s.putFailsAt = qErrIO;
  // Leaving out write forces the block through put byte by byte. Index 3 is the fourth call, so 0,
  // 1 and 2 are recorded, 3 is refused and the remaining six bytes are not attempted.
  auto stream = MakeStream(s, true, true, false);
  const uint8 data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(qStream_Write(stream.get(), data, 10), qErrIO);
  EXPECT_EQ(s.putCalls, 4);
  EXPECT_EQ(s.written, (std::vector<uint8>{0, 1, 2}));
  EXPECT_EQ(qStream_Write(stream.get(), nullptr, 1), qErrParam);
}

// maxLength is both the limit passed to the call and the real size of the buffer. record is what
// should be stored, without the complete delimiter.
struct RecordCase {
  const char* name;
  std::vector<uint8> input;
  size_t maxLength;
  std::vector<uint8> record;
  std::vector<uint8> left;  // bytes still unread afterwards
};

TEST(qStreamReadRecord, DelimitsRecords) {
  const uint8 crlf[2] = {0x0D, 0x0A};
  // In the partial delimiter case 0x0D matches the first delimiter byte and 0x63 breaks the match;
  // the expected record holds the 0x0D after the 0x63. In the full case the limit of 2 ends the
  // record successfully without any delimiter, and 0x63 stays for the next read.
  const RecordCase cases[] = {
      {"plain", {0x61, 0x62, 0x0D, 0x0A}, 16, {0x61, 0x62}, {}},
      {"partial delimiter", {0x61, 0x62, 0x0D, 0x63, 0x0D, 0x0A}, 16, {0x61, 0x62, 0x63, 0x0D}, {}},
      {"full", {0x61, 0x62, 0x63}, 2, {0x61, 0x62}, {0x63}},
      {"next record waits", {0x61, 0x0D, 0x0A, 0x62}, 16, {0x61}, {0x62}},
  };
  for (const auto& c : cases) {
    Script s;
    for (uint8 b : c.input) s.bytes({b});
    auto stream = MakeStream(s);
    std::vector<uint8> buffer(c.maxLength);  // exact size: no write past it
    // The starting value is larger than any expected record, so a count that is not set shows up.
    size_t count = 99;
    ASSERT_EQ(qStream_ReadRecord(stream.get(), buffer.data(), &count, c.maxLength, crlf, 2), qErrNone)
        << c.name;
    EXPECT_EQ(std::vector<uint8>(buffer.begin(), buffer.begin() + count), c.record) << c.name;
    // Reading byte by byte collects what the record call did not consume; the loop ends with
    // qErrNotReady once the script is empty.
    std::vector<uint8> left;
    uint8 byte;
    while (qStream_Read(stream.get(), &byte, 1) == qErrNone) left.push_back(byte);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST(qStreamReadRecord, EndAndNotReady) {
  const uint8 crlf[2] = {0x0D, 0x0A};
  uint8 buffer[8];
  size_t count = 5;
  {
    Script s;
    s.fail(qErrEOF);
    auto stream = MakeStream(s);
    // The end of the stream before any byte is reported as qErrEOF, with count reset from 5 to 0.
    EXPECT_EQ(qStream_ReadRecord(stream.get(), buffer, &count, 8, crlf, 2), qErrEOF);
    EXPECT_EQ(count, 0u);
  }
  {
    Script s;
    s.bytes({0x41, 0x42});
    s.fail(qErrEOF);
    auto stream = MakeStream(s);
    // After at least one byte, the end of the stream closes the record instead: the call succeeds
    // and both bytes count, though no delimiter was seen.
    EXPECT_EQ(qStream_ReadRecord(stream.get(), buffer, &count, 8, crlf, 2), qErrNone);
    EXPECT_EQ(count, 2u);
  }
  {
    // An incomplete record goes back whole, its partial delimiter included, and a later
    // call gives what the bytes would have given in one go.
    struct Split {
      // first is available to the first call, second arrives before the repeated call, and record
      // is what that repeated call should store.
      std::vector<uint8> first, second, record;
    };
    const Split splits[] = {
        {{'O', 'K', 0x0D}, {0x0A}, {'O', 'K'}},
        {{0x41, 0x42, 0x0D}, {0x43, 0x0D, 0x0A}, {0x41, 0x42, 0x43, 0x0D}},
        {{0x0D}, {0x0A}, {}},
    };
    for (const Split& split : splits) {
      Script s;
      for (uint8 b : split.first) s.bytes({b});
      auto stream = MakeStream(s);
      EXPECT_EQ(qStream_ReadRecord(stream.get(), buffer, &count, 8, crlf, 2), qErrNotReady);
      // For O, K, 0x0D all three bytes are back in the ring. Were the held 0x0D dropped, the 0x0A
      // that follows could not complete the delimiter.
      EXPECT_EQ(stream->bufCount, split.first.size());
      for (uint8 b : split.second) s.bytes({b});
      ASSERT_EQ(qStream_ReadRecord(stream.get(), buffer, &count, 8, crlf, 2), qErrNone);
      EXPECT_EQ(std::vector<uint8>(buffer, buffer + count), split.record);
      EXPECT_EQ(stream->bufCount, 0u);
    }
  }
  {
    Script s;
    s.bytes({0x41});
    s.fail(qErrIO);
    auto stream = MakeStream(s);
    EXPECT_EQ(qStream_ReadRecord(stream.get(), buffer, &count, 8, crlf, 2), qErrIO);
    // Other errors discard the partial record, just as qStream_Read discards its bytes.
    EXPECT_EQ(stream->bufCount, 0u);
  }
}

TEST(qStreamReadRecord, RefusesBadArguments) {
  Script s;
  auto stream = MakeStream(s);
  const uint8 d = 0;
  uint8 buffer[4];
  EXPECT_EQ(qStream_ReadRecord(nullptr, buffer, nullptr, 4, &d, 1), qErrParam);
  EXPECT_EQ(qStream_ReadRecord(stream.get(), nullptr, nullptr, 4, &d, 1), qErrParam);
  EXPECT_EQ(qStream_ReadRecord(stream.get(), buffer, nullptr, 4, nullptr, 1), qErrParam);
  EXPECT_EQ(qStream_ReadRecord(stream.get(), buffer, nullptr, 4, &d, 0), qErrParam);
  EXPECT_EQ(qStream_ReadRecord(stream.get(), buffer, nullptr, 0, &d, 1), qErrParam);
  char text[4];
  // A size of 1 has room for the terminator only, so it is refused like a size of 0.
  EXPECT_EQ(qStream_ReadCString(stream.get(), text, 1), qErrParam);
  EXPECT_EQ(qStream_ReadCString(stream.get(), text, 0), qErrParam);
  EXPECT_EQ(qStream_ReadCStringRecord(stream.get(), text, 4, ""), qErrParam);
  EXPECT_EQ(qStream_WriteRecord(stream.get(), buffer, 1, &d, 0), qErrParam);
  // A sum of zero shows that the arguments are checked before the transport is touched, so a
  // refused call consumes and sends nothing.
  EXPECT_EQ(s.getCalls + s.putCalls + s.writeCalls, 0);
}

TEST(qStreamCString, ReadStopsAtTheBufferSize) {
  Script s;
  s.bytes({0x61, 0x62, 0x63, 0x64, 0x00});
  auto stream = MakeStream(s);
  auto buffer = std::make_unique<char[]>(4);  // exact size: no write past it
  // Size 4 leaves room for three characters and the terminator. The d stays unread and begins the
  // next string, which ends at the zero byte.
  ASSERT_EQ(qStream_ReadCString(stream.get(), buffer.get(), 4), qErrNone);
  EXPECT_STREQ(buffer.get(), "abc");
  ASSERT_EQ(qStream_ReadCString(stream.get(), buffer.get(), 4), qErrNone);
  EXPECT_STREQ(buffer.get(), "d");
}

TEST(qStreamCString, RecordsAndTheirDelimiters) {
  Script s;
  for (uint8 b : Bytes("OK\r\nnext")) s.bytes({b});
  auto stream = MakeStream(s);
  char buffer[16];
  ASSERT_EQ(qStream_ReadCStringRecord(stream.get(), buffer, sizeof buffer, "\r\n"), qErrNone);
  EXPECT_STREQ(buffer, "OK");
  EXPECT_EQ(qStream_WriteCString(stream.get(), "hi"), qErrNone);
  EXPECT_EQ(qStream_WriteCStringRecord(stream.get(), "go", "\r\n"), qErrNone);
  // The terminating zero is sent along with the text. In the record form the delimiter goes before
  // that zero, not after it.
  const std::vector<uint8> expected = {'h', 'i', 0, 'g', 'o', '\r', '\n', 0};
  EXPECT_EQ(s.written, expected);
  EXPECT_EQ(qStream_WriteCString(stream.get(), nullptr), qErrParam);
}

TEST(qStreamFlush, CopiesUntilTheEndAndReportsErrors) {
  Script from;
  from.bytes({1, 2, 3});
  from.fail(qErrEOF);
  Script to;
  auto source = MakeStream(from);
  auto destination = MakeStream(to);
  qStreamBufferChar(source.get(), 0xEE);  // not consulted
  // Reaching the end of the source counts as success, so qErrEOF is not passed on. The 0xEE is
  // missing from the output because flushing takes bytes from the get callback and not from the
  // ring.
  ASSERT_EQ(qStream_Flush(source.get(), destination.get()), qErrNone);
  EXPECT_EQ(to.written, (std::vector<uint8>{1, 2, 3}));

  from.bytes({4});
  from.fail(qErrNotReady);
  EXPECT_EQ(qStream_Flush(source.get(), destination.get()), qErrNotReady);
  from.steps.clear();
  from.bytes({5, 6});
  // putCalls runs on from the earlier flushes, so adding 1 selects the second put of this one: 5
  // is accepted and 6 fails.
  to.putFailIndex = to.putCalls + 1;
  to.putFailsAt = qErrWrite;
  EXPECT_EQ(qStream_Flush(source.get(), destination.get()), qErrWrite);

  // This destination does have a write callback, yet it is refused: flushing needs put.
  auto noPut = MakeStream(to, true, false, true);
  auto noGet = MakeStream(from, false);
  EXPECT_EQ(qStream_Flush(source.get(), noPut.get()), qErrMode);
  EXPECT_EQ(qStream_Flush(noGet.get(), destination.get()), qErrMode);
  EXPECT_EQ(qStream_Flush(nullptr, destination.get()), qErrParam);
}

TEST(qStreamDestroy, RunsTheDeleteCallbackOnceAndClearsThePointer) {
  Script s;
  s.deleteResult = qErrIO;
  qStream* stream = qStream_Create(ScriptGet, nullptr, nullptr, ScriptDelete, &s);
  ASSERT_NE(stream, nullptr);
  // The pushed byte makes the stream allocate its ring, so destruction has that to release as
  // well.
  qStreamBufferChar(stream, 1);
  // An error from the delete callback is handed to the caller, but the pointer is cleared all the
  // same, so the call cannot be retried.
  EXPECT_EQ(qStream_Destroy(&stream), qErrIO);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(s.deleteCalls, 1);
  EXPECT_EQ(qStream_Destroy(&stream), qErrParam);

  qStream* bare = qStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(qStream_Destroy(&bare), qErrNone);
  EXPECT_EQ(bare, nullptr);
  EXPECT_EQ(qStream_Destroy(&bare), qErrParam);
  EXPECT_EQ(qStream_Destroy(nullptr), qErrParam);

  // This object was not made by qStream_Create and lives on the stack, so it must be refused
  // before anything is freed. The caller's pointer is cleared even then.
  qStream forged{};
  qStream* forgedPtr = &forged;
  EXPECT_EQ(qStream_Destroy(&forgedPtr), qErrParam);
  EXPECT_EQ(forgedPtr, nullptr);
}

TEST(qStreamWaitReadable, AnswersAtOnceWithoutDescriptorOrWithPushedBackBytes) {
  Script s;
  auto stream = MakeStream(s);
  EXPECT_EQ(qStream_WaitReadable(stream.get(), 60000), qErrNone);  // caller's stream
  // qStream_Create takes no wait callback, so it is set on the stream directly.
  stream->waitReadable = ScriptWait;
  EXPECT_EQ(qStream_WaitReadable(stream.get(), 5), qErrTimeout);
  EXPECT_EQ(s.waitCalls, 1);
  qStreamBufferChar(stream.get(), 1);
  // A byte in the ring can be read at once, so the callback is not asked again and waitCalls stays
  // at 1.
  EXPECT_EQ(qStream_WaitReadable(stream.get(), 60000), qErrNone);
  EXPECT_EQ(s.waitCalls, 1);
  EXPECT_EQ(qStream_WaitReadable(nullptr, 0), qErrParam);
  EXPECT_EQ(s.getCalls, 0);  // waiting takes nothing
}

TEST(qStreamBounds, LongReadsStayInsideTheCallersBuffer) {
  // Exact-size heap buffers: the sanitizer build catches any access past them.
  for (size_t length : {size_t(2), size_t(63), size_t(64), size_t(65), size_t(5000)}) {
    Script s;
    // Ten bytes more than requested are queued, so a read that went too far would find data
    // instead of stopping at qErrNotReady.
    for (size_t i = 0; i < length + 10; ++i) s.bytes({uint8(i)});
    auto stream = MakeStream(s);
    auto out = std::make_unique<uint8[]>(length);
    ASSERT_EQ(qStream_Read(stream.get(), out.get(), length), qErrNone) << length;
    EXPECT_EQ(out[length - 1], uint8(length - 1)) << length;
    // The copy has its own exact allocation, so a write that reads beyond its input is caught too.
    auto data = std::make_unique<uint8[]>(length);
    std::memcpy(data.get(), out.get(), length);
    EXPECT_EQ(qStream_Write(stream.get(), data.get(), length), qErrNone);
    EXPECT_EQ(s.written.size(), length);
  }
}

}  // namespace
