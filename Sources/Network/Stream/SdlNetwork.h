// The socket layer of the network streams on Linux. It stands in for the SDL networking
// library with the few calls the TCP ends make, under the same names and meanings:
// listeners, non-blocking accept and connect, name resolution, reads, and writes that
// never block nor partly fail (what the kernel refuses waits in the socket's own
// buffer, and GetStreamSocketPendingWrites reports and pushes it), plus one wait over
// many sockets. Sockets are close-on-exec and writes use MSG_NOSIGNAL, so a peer that
// goes away never raises SIGPIPE. NET_WakeUp is the eventfd a receiving thread's wait
// also watches, so other threads can end the wait.
//
// Failures return null or a negative value and leave a text for NET_GetError (per thread).
#pragma once

#include <cstdint>
#include <string>

namespace ke::network {

struct NET_Address;
struct NET_StreamSocket;
struct NET_Server;
struct NET_WakeUp;

bool NET_Init();
void NET_Quit();
// The calling thread's text of the last failure.
const char* NET_GetError();
void SDL_Delay(uint32_t ms);

// Resolution runs at once (getaddrinfo); the wait reports its result: 1 resolved, -1 failed.
NET_Address* NET_ResolveHostname(const char* host);
int NET_WaitUntilResolved(NET_Address* address, int32_t timeoutMs);
void NET_UnrefAddress(NET_Address* address);
// The numeric text of a resolved address or of a stream socket's peer.
const char* NET_GetAddressString(const NET_Address* address);

// bindAddress null: all addresses. SO_REUSEADDR is set, as a restarted server expects.
NET_Server* NET_CreateServer(const char* bindAddress, uint16_t port);
// Never blocks. False on a failure; true with *client null when nobody is waiting.
bool NET_AcceptClient(NET_Server* server, NET_StreamSocket** client);
void NET_DestroyServer(NET_Server* server);
uint16_t NET_GetServerPort(const NET_Server* server);

// Starts a non-blocking connect; NET_WaitUntilConnected gives 1 connected, 0 still
// connecting when the time ran out, -1 failed. A timeout of -1 waits without limit.
NET_StreamSocket* NET_CreateClient(NET_Address* address, uint16_t port);
int NET_WaitUntilConnected(NET_StreamSocket* socket, int32_t timeoutMs);
// The peer's numeric address text.
std::string NET_GetStreamSocketPeer(const NET_StreamSocket* socket);

// Takes every byte: what the kernel does not take now is kept and sent later. False when
// the socket has failed.
bool NET_WriteToStreamSocket(NET_StreamSocket* socket, const void* data, int32_t length);
// The same for several buffers in order, in one call to the kernel.
struct NET_Buffer
{
  const void* data = nullptr;
  size_t length = 0;
};
bool NET_WriteBuffersToStreamSocket(NET_StreamSocket* socket, const NET_Buffer* buffers, int count);
// Sends what it can of the kept bytes, then returns how many are still kept; -1 when the
// socket has failed.
int64_t NET_GetStreamSocketPendingWrites(NET_StreamSocket* socket);
// Bytes the socket keeps unsent, without trying to push them (receiving thread's count).
int64_t NET_GetStreamSocketKeptBytes(const NET_StreamSocket* socket);
// Bytes read; 0 when nothing is waiting; -1 on a failure or the end of the stream.
int32_t NET_ReadFromStreamSocket(NET_StreamSocket* socket, void* buffer, int32_t length);
void NET_DestroyStreamSocket(NET_StreamSocket* socket);

NET_WakeUp* NET_CreateWakeUp();
bool NET_SignalWakeUp(NET_WakeUp* wakeUp);
// True when a signal was taken; false when none was there or on a failure (NET_GetError set then).
bool NET_ConsumeWakeUp(NET_WakeUp* wakeUp, bool& failed);
void NET_DestroyWakeUp(NET_WakeUp* wakeUp);

// One entry of a wait: exactly one of the pointers, or the raw descriptor, is set.
struct NET_Waitable
{
  NET_Server* server = nullptr;
  NET_StreamSocket* socket = nullptr;
  NET_WakeUp* wakeUp = nullptr;
  int handle = -1;
  bool ready = false; // set by the wait: input, a connection, the end or an error is there
};

// Waits until one entry has input (a socket with kept bytes also wakes when it can
// write again); timeout -1 waits without limit. Returns the number of ready entries,
// 0 on time-out, -1 on a failure.
int NET_WaitUntilInputAvailable(NET_Waitable* entries, int count, int32_t timeoutMs);

// Waits for one socket only: readable (or, with forWrite, writable), or the wake-up
// signalled (wakeUp may be null). Looks at the descriptor alone, so another thread may
// write the socket meanwhile. 1 ready, 0 time-out, -1 failure; *woken tells whether
// the wake-up was signalled (it is not consumed).
int NET_WaitForStreamSocket(NET_StreamSocket* socket, bool forWrite, NET_WakeUp* wakeUp, int32_t timeoutMs,
                            bool* woken = nullptr);

// The raw descriptor (tests and the bridge's own loop).
int NET_GetStreamSocketHandle(const NET_StreamSocket* socket);

} // namespace ke::network
