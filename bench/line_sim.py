#!/usr/bin/env python3
"""A player's line on loopback: a TCP proxy with a fixed one-way delay each way
and a rate cap shared by every connection going the same way.

    bench/line_sim.py --rtt-ms 40 --mbit 100 LISTEN_PORT:TARGET_PORT [...]

Every mapping accepts on 127.0.0.1:LISTEN_PORT and forwards to
127.0.0.1:TARGET_PORT; all mappings and connections share the two directions
of one line. Prints "ready" once every port listens.

The model: bytes read from a sender are serialized on their direction's link
at the rate (after whatever is already queued there, from any connection),
then delivered to the receiver one one-way delay after their last byte left.
A connection's first bytes leave no earlier than one round trip after it was
accepted, standing in for the TCP handshake the loopback connect skips. The
sender is held back (not read) while the link's queue holds more than
`--queue-ms` of traffic or a connection has more than `--hold-kib` on its way,
so a receiver that stops reading stops its sender as a real line would.
"""
import argparse
import asyncio
import socket


class Link:
    """One direction of the line: a serializer at `rate` B/s, then `delay` s."""

    def __init__(self, rate, delay, queue):
        self.rate = rate
        self.delay = delay
        self.queue = queue
        self.free_at = 0.0

    def backlog(self, now):
        return self.free_at - now

    def send(self, size, now):
        """Puts `size` bytes on the link; returns when their last byte arrives."""
        self.free_at = max(now, self.free_at) + size / self.rate
        return self.free_at + self.delay


async def pump(reader, writer, link, not_before, hold_limit):
    loop = asyncio.get_running_loop()
    pending = asyncio.Queue()
    held = 0
    room = asyncio.Event()
    room.set()

    async def deliver():
        nonlocal held
        try:
            while True:
                item = await pending.get()
                if item is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                due, data = item
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
                held -= len(data)
                if held < hold_limit:
                    room.set()
        except (ConnectionError, OSError):
            pass

    delivery = asyncio.create_task(deliver())
    try:
        while True:
            while held >= hold_limit:
                room.clear()
                await room.wait()
            backlog = link.backlog(loop.time()) - link.queue
            if backlog > 0:
                await asyncio.sleep(backlog)
            data = await reader.read(65536)
            if not data:
                break
            due = link.send(len(data), max(loop.time(), not_before))
            held += len(data)
            pending.put_nowait((due, data))
    except (ConnectionError, OSError):
        pass
    pending.put_nowait(None)
    await delivery


async def serve_connection(client_reader, client_writer, target_port, up, down, args):
    loop = asyncio.get_running_loop()
    handshake_done = loop.time() + 2 * up.delay
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    hold = args.hold_kib * 1024
    await asyncio.gather(
        pump(client_reader, server_writer, up, handshake_done, hold),
        pump(server_reader, client_writer, down, 0.0, hold),
    )
    for w in (client_writer, server_writer):
        w.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--mbit", type=float, required=True, help="rate each way, 10^6 bit/s")
    parser.add_argument("--queue-ms", type=float, default=20.0)
    parser.add_argument("--hold-kib", type=int, default=4096)
    parser.add_argument("mappings", nargs="+", metavar="LISTEN:TARGET")
    args = parser.parse_args()
    one_way = args.rtt_ms / 2000.0
    rate = args.mbit * 1e6 / 8
    up = Link(rate, one_way, args.queue_ms / 1000.0)
    down = Link(rate, one_way, args.queue_ms / 1000.0)
    servers = []
    for mapping in args.mappings:
        listen, target = (int(p) for p in mapping.split(":"))

        async def accept(r, w, target=target):
            await serve_connection(r, w, target, up, down, args)

        servers.append(await asyncio.start_server(accept, "127.0.0.1", listen, reuse_address=True))
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
