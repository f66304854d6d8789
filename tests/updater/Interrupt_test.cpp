#include "Interrupt.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <csignal>

// Ctrl+C reaches the tool's own handler even after the messaging library started, as it
// does when discovery or a link opens a socket during an update.
TEST(Interrupt, ASignalAfterTheMessagingLibraryStartedIsTheTools) {
  Interrupt::Install();
  zsock_t* socket = zsock_new(ZMQ_DEALER);  // starts the library and its signal setup
  ASSERT_NE(socket, nullptr);
  EXPECT_FALSE(Interrupt::Pending());
  std::raise(SIGINT);
  EXPECT_TRUE(Interrupt::Pending());
  EXPECT_EQ(Interrupt::ExitStatus(), 130);
  zsock_destroy(&socket);
}
