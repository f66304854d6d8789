// scripts/check-layering run on small trees made for each case: which includes of
// Vexilonix2/common break the layering rule, and how they are reported.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ScratchDir.h"

namespace {

// The path starts from the test source directory, so the tests do not depend on the working
// directory.
const std::string kScript = std::string(VX_TEST_SOURCE_DIR) + "/../scripts/check-layering";

// A tree with part of the seam (among it vxusb_node.h and qServer.h, whose sources are
// named otherwise), a header of a seam header's platform side in common/, one header whose
// source lives in unix/, and one unix/ header.
struct LayeredTree {
  ScratchDir dir;
  LayeredTree() {
    std::filesystem::create_directories(dir.at("Vexilonix2/common/sub"));
    std::filesystem::create_directories(dir.at("Vexilonix2/unix"));
    for (const char* name :
         {"common/qFile.h", "common/qDirectory.h", "common/qPacket.h", "common/qStreamsocket.h",
          "common/vxusb_node.h", "common/qServer.h", "common/qStream.h", "common/qServer_ZeroMQ.h",
          "unix/qDirectory.cpp", "unix/unix_file.cpp", "unix/qStreamsocket.cpp", "unix/unix_streamusb.h",
          "unix/node.h", "unix/unix_vxusbnode.cpp", "unix/qServer_ZeroMQ.cpp",
          "unix/qStream_ZeroMQClient.cpp"})
      dir.write(std::string("Vexilonix2/") + name, "");
  }
};

ChildOutput sRun(const std::string& root) {
  // On success execl replaces the child, so the exit status and output are the script's own. The
  // cast matters because a variadic call needs a terminator of pointer type.
  return runWithOutputToFiles(
      [&root] { execl("/bin/bash", "bash", kScript.c_str(), root.c_str(), static_cast<char*>(nullptr)); });
}

// Runs the check on tree and expects it to fail with exactly out on standard output and
// errPart somewhere on standard error.
void sExpectFailure(LayeredTree& tree, const std::string& out, const std::string& errPart) {
  ChildOutput run = sRun(tree.dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, out);
  EXPECT_NE(run.err.find(errPart), std::string::npos) << run.err;
}

TEST(CheckLayering, FlagsPlatformAndUnixHeadersOnly) {
  struct Case {
    const char* include;
    bool flagged;
  } cases[] = {
      {"#include <unistd.h>", true},
      {"#include <fcntl.h>", true},
      {"#include <termios.h>", true},
      {"#include <pthread.h>", true},
      {"#include <dirent.h>", true},
      {"#include <poll.h>", true},
      {"#include <sys/socket.h>", true},
      {"#include <netinet/tcp.h>", true},
      {"#include <arpa/inet.h>", true},
      {"#include <netdb.h>", true},
      {"#include <ifaddrs.h>", true},
      {"  #  include <sys/stat.h>", true},
      {"#include \"unix_streamusb.h\"", true},
      {"#include \"unix_anything.h\"", true},
      {"#include \"node.h\"", true},  // lives in unix/
      {"#include \"../unix/other.h\"", true},
      {"#include \"qStreamsocket.h\"", true},         // its source lives in unix/
      {"#include \"qFile.h\"", false},                // the seam
      {"#include \"qDirectory.h\"", false},           // the seam, though its source is unix/qDirectory.cpp
      {"#include \"vxusb_node.h\"", false},           // the seam, its source unix/unix_vxusbnode.cpp
      {"#include \"qServer.h\"", false},              // the seam, its source unix/qServer_ZeroMQ.cpp
      {"#include \"qStream.h\"", false},              // the seam
      {"#include \"qServer_ZeroMQ.h\"", true},        // a seam header's platform side
      {"#include \"qStream_ZeroMQClient.h\"", true},  // the same, though no such header exists
      {"#include \"sub/unix_vxusbnode.h\"", true},
      {"#include \"qPacket.h\"", false},
      {"#include <cstdio>", false},
      {"#include <libusb.h>", false},
      {"#include <signal.h>", false},
      {"// #include <unistd.h>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include);
    LayeredTree tree;
    tree.dir.write("Vexilonix2/common/sub/probe.cpp", std::string("\n") + c.include + "\n");
    ChildOutput run = sRun(tree.dir.path());
    EXPECT_EQ(run.status, c.flagged ? 1 : 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("Vexilonix2/common/sub/probe.cpp:2: includes ") == 0, c.flagged) << run.out;
  }
}

TEST(CheckLayering, ListsEveryOffendingLineOfEveryFile) {
  LayeredTree tree;
  tree.dir.write("Vexilonix2/common/a.cpp", "#include \"qFile.h\"\n#include <poll.h>\n#include <unistd.h>\n");
  tree.dir.write("Vexilonix2/common/b.h", "#include \"unix_streamusb.h\"\n");
  sExpectFailure(tree,
                 "Vexilonix2/common/a.cpp:2: includes poll.h, a platform header\n"
                 "Vexilonix2/common/a.cpp:3: includes unistd.h, a platform header\n"
                 "Vexilonix2/common/b.h:1: includes unix_streamusb.h, a header of the platform layer "
                 "(Vexilonix2/unix)\n",
                 "3 include(s) break the layering rule");
}

// A unix/ source that implements a common/ header not on the seam list widens the seam
// unseen, whatever its name: it fails until it is listed or has a header of its own.
TEST(CheckLayering, PlatformSourceBehindNoListedSeamHeaderFails) {
  LayeredTree tree;
  tree.dir.write("Vexilonix2/common/qSerialPort.h", "");
  tree.dir.write("Vexilonix2/unix/unix_serialport.cpp", "#include \"qSerialPort.h\"\n");
  tree.dir.write("Vexilonix2/common/a.cpp", "#include \"qSerialPort.h\"\n");
  sExpectFailure(tree,
                 "Vexilonix2/unix/unix_serialport.cpp: implements no listed seam header and has no "
                 "header of its own\n",
                 "1 source(s) of Vexilonix2/unix behind no listed seam header");

  tree.dir.write("Vexilonix2/unix/unix_serialport.h", "");  // its own header: the rule above holds it
  ChildOutput run = sRun(tree.dir.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(CheckLayering, TreeWithoutCommonIsAnError) {
  ScratchDir empty;
  ChildOutput run = sRun(empty.path());
  // Status 2 keeps a wrong root apart from a broken rule, which gives 1, and from a pass, which
  // gives 0.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("no Vexilonix2/common"), std::string::npos) << run.err;
}

}  // namespace
