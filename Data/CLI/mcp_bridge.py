#!/usr/bin/env python3
"""Relays an MCP client on standard input and output to the studio's assistant port.

An agent starts this script as a stdio MCP server; the studio (started with
-mcp-with-ke-server or -mcp-with-ke-client) listens on loopback port 56789 and
speaks newline-delimited JSON-RPC. Each line read from standard input goes to the
studio; each line the studio sends comes out on standard output.

The studio may still be starting when the agent starts this script, so the first
connection is tried again until --wait seconds have passed. Nothing is connected
before the first line arrives: the studio accepts one bridge at a time, and a
bridge with nothing to say must not hold that place.

Before the first byte goes out, the listener is checked to belong to the user running
this script: another local user who took the port first would otherwise receive the
assistant's requests and answer as the studio. A request line is at most the studio's
own limit (8 MiB) and is read in bounded pieces; a send the studio does not take
within --send-timeout seconds ends the relay.
"""

import argparse
import os
import socket
import sys
import threading
import time

DEFAULT_PORT = 56789
LINGER_SECONDS = 5.0
# The studio closes a connection whose line is longer than this.
MAX_LINE_BYTES = 8 << 20
READ_PIECE_BYTES = 1 << 16
SEND_TIMEOUT = 30.0
OUT_LOCK = threading.Lock()


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Relay stdio MCP to the studio's assistant port.")
    parser.add_argument("--bind", default="127.0.0.1", help="address of the studio (loopback only)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="the studio's assistant port")
    parser.add_argument("--wait", type=float, default=60.0,
                        help="seconds to keep trying while the studio starts")
    parser.add_argument("--send-timeout", type=float, default=SEND_TIMEOUT,
                        help="seconds a send may wait for the studio to read")
    args = parser.parse_args(argv)
    if args.bind not in ("127.0.0.1", "localhost", "::1"):
        parser.error("--bind must be a loopback address: the studio listens on loopback only")
    if not 0 < args.port < 65536:
        parser.error("--port must be between 1 and 65535")
    if args.wait < 0:
        parser.error("--wait must not be negative")
    if not args.send_timeout > 0:
        parser.error("--send-timeout must be positive")
    return args


def say(text):
    sys.stderr.write("mcp_bridge: " + text + "\n")
    sys.stderr.flush()


def connect(address, port, wait):
    deadline = time.monotonic() + wait
    last = None
    while True:
        try:
            return socket.create_connection((address, port), timeout=5.0)
        except OSError as error:
            last = error
        if time.monotonic() >= deadline:
            break
        time.sleep(0.25)
    say("no studio listens on {}:{} ({}); start it with -mcp-with-ke-server or "
        "-mcp-with-ke-client".format(address, port, last.strerror or last))
    return None


def kernel_address(family, host, port):
    """An address as the kernel's socket tables print it: each 32-bit word of the
    address in host byte order, then the port, in hexadecimal."""
    packed = socket.inet_pton(family, host)
    words = "".join("{:08X}".format(int.from_bytes(packed[i:i + 4], sys.byteorder))
                    for i in range(0, len(packed), 4))
    return "{}:{:04X}".format(words, port)


def listener_uid(connection):
    """The owner of the studio's end of this connection, from the kernel's table of TCP
    sockets (the accepted socket carries the listener's owner); None when not found."""
    family = connection.family
    ours = connection.getsockname()
    theirs = connection.getpeername()
    local = kernel_address(family, theirs[0], theirs[1])
    remote = kernel_address(family, ours[0], ours[1])
    table = "/proc/net/tcp6" if family == socket.AF_INET6 else "/proc/net/tcp"
    try:
        with open(table) as rows:
            next(rows, None)
            for row in rows:
                fields = row.split()
                if len(fields) > 7 and fields[1] == local and fields[2] == remote:
                    return int(fields[7])
    except (OSError, ValueError):
        return None
    return None


def check_owner(connection, address, port):
    uid = listener_uid(connection)
    if uid is None:
        say("cannot tell who listens on {}:{}; nothing was sent".format(address, port))
        return False
    if uid != os.getuid():
        say("the listener on {}:{} belongs to another user (uid {}, this is uid {}), not to your studio; "
            "nothing was sent".format(address, port, uid, os.getuid()))
        return False
    return True


def read_line(source):
    """The next line of standard input, read in bounded pieces: (line, too_long). A line
    over MAX_LINE_BYTES is read to its end and dropped, never held whole."""
    pieces = []
    size = 0
    ended = False
    while not ended:
        piece = source.readline(READ_PIECE_BYTES)
        if not piece:
            break
        size += len(piece)
        ended = piece.endswith(b"\n")
        if size <= MAX_LINE_BYTES + 1:
            pieces.append(piece)
    if size - (1 if ended else 0) > MAX_LINE_BYTES:
        return b"", True
    return b"".join(pieces), False


def write_out(data):
    with OUT_LOCK:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


def relay_studio_to_stdout(studio, done):
    while True:
        try:
            data = studio.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            data = b""
        if not data:
            break
        try:
            write_out(data)
        except OSError:
            # The agent stopped reading: there is no one left to relay to.
            os._exit(0)
    if not done.is_set():
        # The agent must see the server end: standard input may stay open for ever.
        say("the studio closed the connection")
        os._exit(1)


def main(argv):
    args = parse_arguments(argv)
    if sys.stdin is None:
        return 0
    source = sys.stdin.buffer

    def refuse_long_line():
        say("a request line is longer than the studio's limit of {} bytes; it was dropped".format(MAX_LINE_BYTES))
        error = (b'{"jsonrpc":"2.0","id":null,"error":{"code":-32600,'
                 b'"message":"request line longer than the studio accepts"}}\n')
        write_out(error)

    first, too_long = read_line(source)
    while too_long:
        refuse_long_line()
        first, too_long = read_line(source)
    if not first:
        return 0
    studio = connect(args.bind, args.port, args.wait)
    if studio is None:
        return 1
    if not check_owner(studio, args.bind, args.port):
        studio.close()
        return 1
    # The timeout bounds each send; the reader goes on waiting through it.
    studio.settimeout(args.send_timeout)
    studio.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    done = threading.Event()
    reader = threading.Thread(target=relay_studio_to_stdout, args=(studio, done), daemon=True)
    reader.start()
    line = first
    try:
        while line:
            if not line.endswith(b"\n"):
                line += b"\n"
            studio.sendall(line)
            line, too_long = read_line(source)
            while too_long:
                refuse_long_line()
                line, too_long = read_line(source)
    except socket.timeout:
        say("the studio took nothing for {:g} s; giving up".format(args.send_timeout))
        return 1
    except OSError as error:
        say("sending to the studio failed ({})".format(error.strerror or error))
        return 1
    # Standard input ended: the agent is done. Answers to its last requests still come
    # out until the studio closes, for a few seconds at most.
    done.set()
    try:
        studio.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    reader.join(LINGER_SECONDS)
    studio.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
