// The sharing server: one USB link shared with several clients (QETHER links, in this
// process or others) over ZeroMQ. Clients send packets in wire form, one or more whole
// packets per frame; the server passes them to the device one request at a time, sends
// each reply to the client that asked, copies the device's stream packets to every
// client that enabled streaming, and answers discovery with its linkSpec once a model
// is set. The link engine makes and owns servers (qLink_CreateServer); the record is
// private to the library.
#ifndef QSERVER_H
#define QSERVER_H

#include <cstddef>

#include "qError.h"
#include "qLink.h"
#include "qPacket.h"
#include "qTypes.h"

typedef struct qServer qServer;

// A new server record for the USB link with that id (not started); interface is an IPv4
// address in network byte order, 0 meaning 127.0.0.1. NULL when the id names no entry.
qServer* qServer_Create(qLinkRef linkId, uint32 interface, bool localOnly);

// Binds the client-facing socket (and an in-process endpoint for the clients of this
// process), starts discovery and the actors and installs the stream filter on the USB
// link, which the server installs again whenever a reset of the link has removed it.
// Clients are served in turn, one request at a time on the device; a client with 1024
// requests waiting has a further UEI request refused with qServer_BusyReply, any other
// dropped. A reply goes only to the request it answers: packets that wait before a request
// are thrown away, a UEI reply for another command is skipped, and the wait (4 s) is as
// long as a client's longest. qErrParam for NULL; qErrResource when any socket, actor or
// list cannot be made (what was made stays for qServer_Destroy).
qErr qServer_Start(qServer* server);

// Stops the actors, removes the filter, frees everything and clears *server.
// qErrParam when server or *server is NULL.
qErr qServer_Destroy(qServer** server);

// The client-facing port, and the interface (network byte order) that a start may have
// replaced with the machine's first one. qErrParam for a NULL pointer.
qErr qServer_GetPort(qServer* server, uint16* port);
qErr qServer_GetInterface(qServer* server, uint32* interface);

// Stored for discovery; a model of 0 keeps discovery unanswered. qErrParam for NULL.
qErr qServer_SetModuleAddress(qServer* server, uint8 address);
qErr qServer_SetModel(qServer* server, uint8 model);

// Forgets every waiting request, and the route of the one the device is answering.
// qErrParam for NULL.
qErr qServer_FlushFIFO(qServer* server);

// The in-process endpoint of a server of this process that listens at ipAddress (network
// byte order) and port, for a client stream of the same process: found is false, the
// endpoint empty, when no running server of this process listens there.
struct qServerLocalEndpoint {
  bool found;
  char endpoint[64];
};
qServerLocalEndpoint qServer_LocalEndpoint(uint32 ipAddress, uint16 port);

// Whether anything accepts connections at ipAddress (network byte order) and port, asked
// with a TCP connection of its own that waits at most 200 ms. A client stream connects in
// the background and cannot tell; the reset of a client link asks this first, so that a
// server that has gone fails the reset instead of leaving a link that hears nothing.
bool qServer_IsListening(uint32 ipAddress, uint16 port);

// ---- the protocol's pure parts ----------------------------------------------------------

// Command frames of a worker that answers for a route: {1, n >> 8, n & 0xFF} announces
// n reply frames for the oldest route, {0, 0, 0} drops that route. Replies come from the device and so
// always have an even, non-zero address: a frame is a command only when it is 3 bytes
// and begins with 0 or 1, and a one-data-byte reply (also 3 bytes) stays a reply.
enum : uint8 { SERVER_CMD_DROPPED_PACKET = 0, SERVER_CMD_INCOMING_PACKETS = 1 };
enum : size_t { kServerCmdSize = 3 };
bool qServer_IsCommand(const uint8* frame, size_t size);

// The wire size (2 to 30) of the whole packet at the start of bytes, or 0 when bytes do
// not begin with one (fewer than 2 bytes, a length above 28, or data missing).
size_t qServer_LeadingPacketSize(const uint8* bytes, size_t size);

// Whether the device answers the packet: not for NULL or force-route (0xAF); with
// pooled set, not for a full UEI packet that announces more.
bool qServer_IsResponseRequired(const qPacket* packet, bool pooled);

// The stream-enable request a link sends (UEI set of option 1 on command 93, 32-bit).
bool qServer_IsStreamEnable(const qPacket* packet);

// The reply with which the server refuses a UEI request it cannot queue: the device's
// error reply form [command, reply option, index | 0x80, qErrBusy] to the request's
// address (reply option: the plain option for a get, option | 0xC0 for a set or call).
// made is false, the packet left empty, for NULL, a non-UEI packet or one of fewer than
// 3 data bytes: such a request gets no reply.
struct qServerBusyReply {
  bool made;
  qPacket packet;
};
qServerBusyReply qServer_BusyReply(const qPacket* request);

#endif
