// The link engine: one open connection to one device over one byte stream, named by
// a link id. Every link has a receive thread and a send thread, a receive FIFO
// ("inFromModule") and a send FIFO ("OutToModule"). Links live in one process-wide
// table; several callers may share a link by use count, and the last use closes it.
// Ids start at 1 and are never reused; 0 means no link.
#ifndef QLINK_H
#define QLINK_H

#include "packetfifo.h"
#include "qError.h"
#include "qPacket.h"
#include "qStream.h"
#include "qTypes.h"

typedef uint32 qLinkRef;

typedef enum : int32 {
  kLinkStatusStopped = 0,   // has a stream, pipe threads not running
  kLinkStatusStarting = 1,  // qLink_Start is making the pipe threads
  kLinkStatusRunning = 2,   // in step with the device
  kLinkStatusStopping = 3,
  kLinkStatusSyncing = 4,   // a sync handshake is under way
  kLinkStatusNoStream = 5,  // no stream; also the answer for an unknown id
  kLinkStatusIOError = 6,   // the last read failed; left only by a sync or a stop
  kLinkStatusError = 8,     // a received packet could not be queued
} qLinkStatus;

// Sees every received packet first, on the receive thread; non-zero consumes it.
// It must not install a filter on, create, reset or destroy its own link.
typedef uint8 (*qLinkPacketFilter)(const qPacket* packet, void* ref);

// ---- creation: each returns the link id with one more use, or 0 ----------------------
// A link is handed out only once made: a create that finds the link of its identifier
// being created or reset by another thread waits for that to end, and makes a link of
// its own when the other creation failed.

// A USB link to the device with that serial number, started and in step. An existing
// link of that identifier is shared; one that runs a sharing server is refused.
qLinkRef qLink_CreateUSB(uint32 serial);

// A TCP/IP link (address in network byte order), started. An existing link to the same
// address, whatever its port, is shared.
qLinkRef qLink_CreateTCPIP(uint32 ipAddress, uint32 port);

// A serial-port link at 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400 baud
// (8 data bits, no parity, one stop bit), started; serial only names the link. An
// existing link of that identifier is shared. Any other rate gives 0.
qLinkRef qLink_CreateSerial(uint32 serial, const char* portName, uint32 baudRate);

// A new link over the caller's stream, started. The link takes the stream over and
// destroys it when the link closes or the start fails. 0 for an invalid stream.
qLinkRef qLink_Create(qStream* stream);

// A client link (type QETHER) to the sharing server at ipAddress (network byte order)
// and port, over a new client stream, started. With existing not 0: one more use of
// that link (0 when it has no entry). Every call with existing 0 makes a new link.
qLinkRef qLink_CreateClient(uint32 ipAddress, uint32 port, qLinkRef existing);

// Shares the USB device with that serial number: opens its USB link, starts a sharing
// server on it (serving loopback only when localOnly, else *networkInterface, 0 or
// 127.0.0.1 meaning the first interface) and returns a client link to that server, once
// the device has told its module address and model through it (five tries of up to 2 s).
// *port and *networkInterface receive the server's port and interface. Closing the
// client link gives back the USB link's use, and the last use closes the server. 0 for
// a missing pointer or any failure, with nothing left open.
qLinkRef qLink_CreateServer(uint32 serial, uint16* port, uint32* networkInterface, bool localOnly);

// ---- lifecycle ------------------------------------------------------------------------

// Fills the record of an existing entry: new FIFOs and assembly packet, no filter, no
// pooling, no packet log; status Stopped with a stream, NoStream without. Returns id,
// or 0 when the id has no record or something could not be made.
qLinkRef qLink_Init(qLinkRef id, qStream* stream);

// Starts the pipe threads and queues force-route on. 0 (also when already running);
// qErrParam for an unknown id; qErrResource when a thread cannot be made;
// qErrIndexRange when the threads are not up within 2 s (destroy the link then).
qErr qLink_Start(qLinkRef id);

// Runs the sync handshake and waits up to 2 s for it, then throws away the surplus
// requests and answers. 0 when in step; qErrNotReady when not; qErrParam unknown id.
qErr qLink_Sync(qLinkRef id);

// Gives back one use and sets *id to 0; the last use closes the link (threads stopped,
// the packets queued when the stop began written, stream closed). 0; qErrParam for an unknown id or NULL;
// qErrUnknown when the entry had no record; or the error of destroying OutToModule.
qErr qLink_Destroy(qLinkRef* id);

// Stops the link, makes its stream again (up to 20 attempts, 100 ms apart; a client
// link's stream connects to the same server) and starts it. Resets of one link by several holders run one
// after the other; a holder that gives back the last use meanwhile leaves the close to the reset. qErrParam
// for an unknown id or a link whose stream cannot be remade (serial port, caller's stream); else the last
// attempt's error or qLink_Start's result.
qErr qLink_Reset(qLinkRef id);

// ---- traffic and settings ---------------------------------------------------------------

// The link status; kLinkStatusNoStream for an unknown id.
qLinkStatus qLink_GetStatus(qLinkRef id);

// Received packets. Each packet handed out belongs to the caller (qPacket_Destroy).
// NULL when nothing is there, at the time-out, or for an unknown id.
qPacket* qLink_GetPacket(qLinkRef id);
qPacket* qLink_AwaitPacket(qLinkRef id, uint64 timeoutMs);
qPacket* qLink_GetFirst(qLinkRef id, qPacketFifoFilter predicate, void* ref);

// The first received packet that predicate takes, waiting up to timeoutMs while the
// link is running and in step; NULL at once when it is not (syncing, I/O error,
// stopped), for a NULL predicate, and when the wait ends without a packet.
qPacket* qLink_AwaitFirst(qLinkRef id, qPacketFifoFilter predicate, void* ref, uint64 timeoutMs);

// Removes and frees every received packet that predicate takes; their number
// (0 for an unknown id).
uint64 qLink_DrainPackets(qLinkRef id, qPacketFifoFilter predicate, void* ref);

// Sends a copy of packet; the caller keeps its packet. When the link runs, nothing is
// queued or being written before it, pooling is off and the stream's writes are quick
// (socket streams: the kernel buffers a send; client streams to a sharing server hand
// their frames on inside the process; USB, serial and callers' streams are not
// quick, as a bulk transfer waits for its time-out and a serial write for the line),
// the packet is written on the calling thread: the put then lasts one stream write
// (with a lost connection, its reconnect), and a failed write is dropped and reported
// as 0, as the send thread drops it. Otherwise the copy is queued on OutToModule for
// the send thread (while a link stops or resets, always). The FIFO's result;
// qErrParam for an unknown id.
qErr qLink_PutPacket(qLinkRef id, const qPacket* packet);

// Installs (NULL removes) the packet filter and its reference. 0; qErrParam for an
// unknown id; the mutex's error when called from the link's own filter.
qErr qLink_InstallUserPacketFilter(qLinkRef id, qLinkPacketFilter filter, void* ref);

// Adds a filter beside the one of qLink_InstallUserPacketFilter, for owners that share
// the link: a received packet goes to the installed filter, then to the added ones in
// the order they were added, until one consumes it. Each owner adds and removes only
// its own pair of filter and ref; a reset or close removes them all. 0; qErrDuplicate
// when that pair is already there (left once); qErrParam for an unknown id or a NULL
// filter; the mutex's error when called from one of the link's filters.
qErr qLink_AddPacketFilter(qLinkRef id, qLinkPacketFilter filter, void* ref);
// Removes that pair of filter and ref; the others stay. 0; qErrNotFound when it is not
// there; qErrParam for an unknown id; the mutex's error as above.
qErr qLink_RemovePacketFilter(qLinkRef id, qLinkPacketFilter filter, void* ref);
// A stream packet (qUEI_StreamPacketType not 0) that no filter consumes is dropped,
// never queued on inFromModule.

// The number of packets waiting on OutToModule to be written; 0 for an unknown id.
uint64 qLink_GetSendBacklog(qLinkRef id);

// Pooled sending: only on == 1 turns it on (batches of up to 4096 bytes per write).
// 0; qErrParam for an unknown id.
qErr qLink_EnablePooledPackets(qLinkRef id, uint8 on);

// Queues the force-route request {0xAF, [on]}. qErrNotFound when no entry has the id,
// qErrParam when the entry has no record, qErrMemory, else the FIFO's result.
qErr qLink_ForceRoute(qLinkRef id, uint8 on);

// ---- packet debugging: a ring of the link's traffic (qPacketDebug.h) -------------------
// While enabled, the receive thread records every complete packet it receives (type 2,
// before the filter sees it) and the send thread every packet it has written (type 1,
// one per packet of a pooled batch; the packets written while the link stops are not
// recorded), each in wire form. A full ring drops its oldest entries. The ring lives
// until the link closes or is reset; a reader on another thread may use the id while
// that happens (it then finds no link). Unknown ids give qErrParam.

// Sets the size (bytes) of the ring to make: 0 or less means the default 65536.
// qErrParam for a size above 67108864; qErrBusy once the ring exists.
qErr qLink_PacketDebug_SetLogSize(qLinkRef id, int32 size);

// Makes the ring and its mutex when missing and turns recording on. A ring that exists
// keeps its size and entries. qErrResource when either cannot be made (recording off).
// Takes effect between two writes: a packet written before the call is not recorded.
qErr qLink_PacketDebug_Enable(qLinkRef id);

// Turns recording off; the ring and its entries stay. qErrNotReady without a ring.
// Takes effect between two writes: no packet is recorded as sent after the call returns.
qErr qLink_PacketDebug_Disable(qLinkRef id);

// qPacketLog_Get on the link's ring; qErrNotReady without a ring.
qErr qLink_PacketDebug_Read(qLinkRef id, int32* type, uint32* length, uint8* data);

// qPacketLog_Put on the link's ring, recording on or off; qErrNotReady without a ring,
// qErrParam for a negative length.
qErr qLink_PacketDebug_Write(qLinkRef id, int32 type, int32 length, const char* data);

#endif
