// One UDP socket joined to an IPv4 multicast group, for the loopback discovery between
// sharing servers and their clients. A receiver owns its port exclusively (address
// reuse off), so a receiver that can be made proves that nobody else holds the port.
// Addresses are IPv4 in network byte order; ports in host byte order.
#ifndef QMULTICAST_H
#define QMULTICAST_H

#include "qTypes.h"

typedef struct qMulticast qMulticast;

// A sender (sends to group:port) or a receiver (bound to port on any address), joined
// to group on interface (0 and 127.0.0.1 both mean 127.0.0.1), time-to-live 1, loopback
// on, receive time-out 1 s. NULL on any failure, and for a receiver whose port is taken.
qMulticast* qMulticast_Create(uint32 interface, uint32 group, uint16 port, bool sender);

// Sends one datagram to group:port. The bytes sent; -1 on a send error, -2 for NULL,
// -3 when m is a receiver.
int32 qMulticast_Send(qMulticast* m, const void* data, uint32 length);

// Receives one datagram of at most size bytes (a longer one is cut), waiting at most 1 s.
// Its length; -1 on an error or time-out, -2 for NULL, -3 when m is a sender.
int32 qMulticast_Receive(qMulticast* m, void* buffer, uint32 size);

// Closes the socket, frees the record and clears *m. -2 when m or *m is NULL, else 0.
int32 qMulticast_Destroy(qMulticast** m);

#endif
