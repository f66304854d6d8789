// The kernel-driver node's system calls, on ordinary files and a pipe in place of the
// node: what each outcome of a call becomes.
#include "vxusb_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchDir.h"

TEST(VxusbNodeCalls, OpenFailuresBecomeIOError) {
  ScratchDir dir;
  // The directory exists, yet it fails like the missing path, because a directory cannot be opened
  // for writing.
  for (const std::string& path : {dir.at("missing"), dir.path()}) {
    vxusb_node_opened opened = vxusb_node_open(path.c_str());
    EXPECT_EQ(opened.result, qErrIO) << path;
    EXPECT_EQ(opened.node, -1) << path;
  }
}

TEST(VxusbNodeCalls, ReadsBytesUntilNothingIsThereAndWrites) {
  ScratchDir dir;
  std::string path = dir.write("node", "AB");
  vxusb_node_opened opened = vxusb_node_open(path.c_str());
  ASSERT_EQ(opened.result, qErrNone);
  ASSERT_GE(opened.node, 0);
  uint8 byte = 0;
  ASSERT_EQ(vxusb_node_read_byte(opened.node, &byte), qErrNone);
  EXPECT_EQ(byte, 'A');
  ASSERT_EQ(vxusb_node_read_byte(opened.node, &byte), qErrNone);
  EXPECT_EQ(byte, 'B');
  EXPECT_EQ(vxusb_node_read_byte(opened.node, &byte), qErrNotReady);  // the read returned nothing
  const uint8 data[] = {'C', 'D'};
  // The two reads left the file offset at 2, so these bytes extend the file to ABCD instead of
  // replacing AB.
  vxusb_node_written wrote = vxusb_node_write(opened.node, data, sizeof data);
  EXPECT_EQ(wrote.result, qErrNone);
  EXPECT_EQ(wrote.count, 2u);
  EXPECT_EQ(vxusb_node_close(opened.node), qErrNone);
  EXPECT_EQ(ScratchDir::read(path), "ABCD");
  // This relies on nothing having taken the freed descriptor number since the first close.
  EXPECT_EQ(vxusb_node_close(opened.node), qErrCancel);  // closed already
}

TEST(VxusbNodeCalls, WouldBlockIsNotAFailureButABrokenDescriptorIs) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  uint8 byte = 0;
  EXPECT_EQ(vxusb_node_read_byte(p[0], &byte), qErrNotReady);
  // One MiB is more than a Linux pipe holds by default (64 KiB), so the first write is cut short
  // and its count tells how far it got.
  std::vector<uint8> block(1 << 20, 0x55);
  vxusb_node_written first = vxusb_node_write(p[1], block.data(), block.size());
  EXPECT_EQ(first.result, qErrNone);
  EXPECT_LT(first.count, block.size());  // the pipe is full now
  // A full non-blocking pipe gives success with a count of 0, so a caller must look at the count
  // as well as the result.
  vxusb_node_written full = vxusb_node_write(p[1], block.data(), block.size());
  EXPECT_EQ(full.result, qErrNone);
  EXPECT_EQ(full.count, 0u);
  // Both ends are closed before the last calls, so these fail on a bad descriptor and the write
  // raises no SIGPIPE.
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(vxusb_node_read_byte(p[0], &byte), qErrIO);
  EXPECT_EQ(vxusb_node_write(p[1], block.data(), 1).result, qErrIO);
}
