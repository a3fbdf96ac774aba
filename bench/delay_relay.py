#!/usr/bin/env python3
"""A TCP relay that holds every byte for a fixed delay in each direction, as a network path with
that latency would, and counts the round trips it carries.

    delay_relay.py --listen PORT --control PORT --to HOST:PORT --delay-ms 25 [--ftp]

It listens on 127.0.0.1 at the port --listen and forwards each connection it accepts to
HOST:PORT. A new connection waits one round trip (twice the delay) before its first bytes go on,
the time a TCP handshake takes.

With --ftp, the server's passive replies on a control connection ("227 ... (h1,h2,h3,h4,p1,p2)"
and "229 ... (|||port|)") are rewritten to a port the relay opens for that data connection, so
the data connections pass the same delay.

The control port answers a line "counts" with one line of totals since the relay started:
"ROUND_TRIPS CONNECTIONS BYTES_UP BYTES_DOWN". A round trip is a burst of bytes from the client
that follows bytes from the server on the same connection (the client's first burst counts
too), and every connection adds one for its handshake; ROUND_TRIPS holds both.
"""

import argparse
import asyncio
import re
import time

CHUNK = 256 * 1024


class Counts:
    def __init__(self):
        self.bursts = 0
        self.connections = 0
        self.up = 0
        self.down = 0


class Relay:
    def __init__(self, host, port, delay, ftp):
        self.host = host
        self.port = port
        self.delay = delay
        self.ftp = ftp
        self.counts = Counts()

    async def accept(self, reader, writer, host=None, port=None):
        host = host or self.host
        port = port or self.port
        self.counts.connections += 1
        # The handshake: SYN there, SYN-ACK back.
        await asyncio.sleep(2 * self.delay)
        try:
            up_reader, up_writer = await asyncio.open_connection(host, port)
        except OSError:
            writer.close()
            return
        state = {"last": None}
        await asyncio.gather(
            self.pump(reader, up_writer, state, "up", False),
            self.pump(up_reader, writer, state, "down", self.ftp and port == self.port),
            return_exceptions=True)
        for w in (writer, up_writer):
            w.close()

    async def pump(self, reader, writer, state, direction, rewrite):
        queue = asyncio.Queue()

        async def deliver():
            while True:
                at, data = await queue.get()
                wait = at - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()

        sender = asyncio.ensure_future(deliver())
        pending = b""
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                if direction == "up":
                    if state["last"] != "up":
                        self.counts.bursts += 1
                    self.counts.up += len(data)
                else:
                    self.counts.down += len(data)
                state["last"] = direction
                if rewrite:
                    pending += data
                    lines = pending.split(b"\n")
                    pending = lines.pop()
                    data = b"".join([await self.passive(line) + b"\n" for line in lines])
                    if not data:
                        continue
                queue.put_nowait((time.monotonic() + self.delay, data))
        except (ConnectionError, OSError):
            pass
        if pending:
            queue.put_nowait((time.monotonic() + self.delay, pending))
        queue.put_nowait((time.monotonic() + self.delay, None))
        try:
            await sender
        except (ConnectionError, OSError):
            pass

    async def passive(self, line):
        """An FTP reply line, its passive address replaced with a data port of the relay's."""
        m = re.match(rb"^227 .*?(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", line)
        if m:
            numbers = [int(x) for x in m.groups()]
            host = ".".join(str(x) for x in numbers[:4])
            port = await self.data_port(host, numbers[4] * 256 + numbers[5])
            return (b"227 Entering Passive Mode (127,0,0,1,%d,%d).\r" %
                    (port // 256, port % 256))
        m = re.match(rb"^229 .*\(\|\|\|(\d+)\|\)", line)
        if m:
            port = await self.data_port(self.host, int(m.group(1)))
            return b"229 Entering Extended Passive Mode (|||%d|)\r" % port
        return line

    async def data_port(self, host, port):
        server = None

        async def once(reader, writer):
            server.close()
            await self.accept(reader, writer, host, port)

        server = await asyncio.start_server(once, "127.0.0.1", 0)
        return server.sockets[0].getsockname()[1]

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            c = self.counts
            writer.write(b"%d %d %d %d\n" %
                         (c.bursts + c.connections, c.connections, c.up, c.down))
            await writer.drain()
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", required=True)
    parser.add_argument("--delay-ms", type=float, default=25)
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--control", type=int, required=True)
    parser.add_argument("--ftp", action="store_true")
    args = parser.parse_args()
    host, port = args.to.rsplit(":", 1)
    relay = Relay(host, int(port), args.delay_ms / 1000, args.ftp)
    # The control port first: the relay's own port answering means both are up.
    control = await asyncio.start_server(relay.control, "127.0.0.1", args.control)
    server = await asyncio.start_server(relay.accept, "127.0.0.1", args.listen)
    await asyncio.gather(server.serve_forever(), control.serve_forever())


if __name__ == "__main__":
    asyncio.run(main())
