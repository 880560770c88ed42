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
"""

import argparse
import os
import socket
import sys
import threading
import time

DEFAULT_PORT = 56789
LINGER_SECONDS = 5.0


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Relay stdio MCP to the studio's assistant port.")
    parser.add_argument("--bind", default="127.0.0.1", help="address of the studio (loopback only)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="the studio's assistant port")
    parser.add_argument("--wait", type=float, default=60.0,
                        help="seconds to keep trying while the studio starts")
    args = parser.parse_args(argv)
    if args.bind not in ("127.0.0.1", "localhost", "::1"):
        parser.error("--bind must be a loopback address: the studio listens on loopback only")
    if not 0 < args.port < 65536:
        parser.error("--port must be between 1 and 65535")
    if args.wait < 0:
        parser.error("--wait must not be negative")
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


def relay_studio_to_stdout(studio, done):
    out = sys.stdout.buffer
    while True:
        try:
            data = studio.recv(65536)
        except OSError:
            data = b""
        if not data:
            break
        try:
            out.write(data)
            out.flush()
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
    first = source.readline()
    if not first:
        return 0
    studio = connect(args.bind, args.port, args.wait)
    if studio is None:
        return 1
    studio.settimeout(None)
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
            line = source.readline()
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
