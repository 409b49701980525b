#!/usr/bin/env python3
"""Drives a link-sharing server with a client written from the wire layout
alone, apart from the product's client link, so that one misreading of the
layout cannot hide on both sides.

Wire layout as a client sees it (one DEALER socket to the server's TCP port):
  client -> server   one frame: one packet's wire bytes
                     (address, length N, N data bytes; 2 to 30 bytes)
  server -> client   one frame: one reply packet, or a batch of stream
                     packets back to back
UEI data bytes: command, option byte (0x40 get, 0x80 set, 0xC0 set
acknowledged), index byte (0x20 request, 0x40 stream value, 0x80 error),
value big-endian. Stream control is command 93: option byte 0x81 enables the
stream named by the 32-bit key (module << 24 | class << 16 | option << 8 |
index). A stream sample: class, option, 0x40 | index, type, 8 timestamp
bytes, the value (type 1: 1 byte, type 3: 4 bytes), a sequence byte 0.

With keys (CURVE) the client's certificate is made here with pyzmq's own
zmq.auth, in the files czmq reads (NAME.key, NAME.key_secret), so that the
server's certificate handling and ours cannot share a misreading either.
Loader commands (command 95) and resets are refused by the server with an
error reply: index byte (or option for the loader) with 0x80, then the code.

usage: sharing_client.py FIXTURE   (exit 0 pass, 1 fail, 77 skipped)
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

try:
    import zmq
    import zmq.auth
except ImportError:
    print("SKIP: pyzmq (python3-zmq) is not installed")
    sys.exit(77)

MODULE = 6
SERIAL = 0x2A
MODEL = 0x13
SYSTEM = 3
OPT_MODEL = 8
OPT_SERIAL = 9
OPT_LED = 4
OPT_RESET = 11
STREAM = 93
LOADER = 95
FORCE_ROUTE = 0xAF
REFUSED = 12  # the permission error code
DEADLINE_S = 20.0  # generous: a loaded machine may stall any thread for seconds


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def packet(address, *data):
    check(len(data) <= 28, "a packet carries at most 28 data bytes")
    return bytes([address, len(data), *data])


def uei_get(option):
    return packet(MODULE, SYSTEM, 0x40 | option, 0x20)


def stream_enable(key):
    return packet(MODULE, STREAM, 0x81, 0x20, *struct.pack(">I", key))


def split_packets(frame):
    """The packets of one frame; fails unless the frame is whole packets."""
    packets, at = [], 0
    while at < len(frame):
        check(at + 2 <= len(frame), f"frame {frame.hex()} ends inside a packet header")
        address, length = frame[at], frame[at + 1]
        check(address != 0 and address % 2 == 0, f"frame {frame.hex()}: {address} is not a module address")
        check(length <= 28, f"frame {frame.hex()}: length {length} above 28")
        check(at + 2 + length <= len(frame), f"frame {frame.hex()} ends inside a packet")
        packets.append((address, frame[at + 2:at + 2 + length]))
        at += 2 + length
    return packets


def is_heartbeat(p):
    return len(p[1]) == 2 and p[1][0] == 0


def is_stream_sample(p):
    data = p[1]
    return len(data) > 4 and data[0] == SYSTEM and data[1] & 0xC0 == 0 and data[2] & 0x40


class Client:
    """One DEALER connection; sorts what arrives into replies and samples."""

    def __init__(self, context, port, curve=None):
        self.socket = context.socket(zmq.DEALER)
        self.socket.setsockopt(zmq.LINGER, 0)
        if curve:
            public, secret, server_public = curve
            self.socket.curve_publickey = public
            self.socket.curve_secretkey = secret
            self.socket.curve_serverkey = server_public
        self.socket.connect(f"tcp://127.0.0.1:{port}")
        self.replies = []
        self.samples = []
        self.batches = 0

    def send(self, frame):
        self.socket.send(frame)

    def receive_for(self, seconds):
        """Takes in every frame that arrives within seconds."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0 or not self.socket.poll(int(left * 1000) + 1):
                return
            self.take(self.socket.recv())

    def take(self, frame):
        packets = split_packets(frame)
        samples = [p for p in packets if is_stream_sample(p)]
        others = [p for p in packets if not is_stream_sample(p) and not is_heartbeat(p)]
        if samples:
            self.batches += 1
            check(not others, f"a stream batch carries a non-sample packet: {frame.hex()}")
        self.samples += samples
        self.replies += others

    def await_until(self, done, what):
        """Takes in frames until done() holds; fails after the deadline."""
        end = time.monotonic() + DEADLINE_S
        while not done():
            left = end - time.monotonic()
            check(left > 0, f"{what} expected, got {len(self.replies)} replies and {len(self.samples)} samples")
            if self.socket.poll(int(left * 1000) + 1):
                self.take(self.socket.recv())

    def await_replies(self, count):
        self.await_until(lambda: len(self.replies) >= count, f"{count} replies")
        taken, self.replies = self.replies[:count], self.replies[count:]
        return taken

    def await_samples(self, count):
        self.await_until(lambda: len(self.samples) >= count, f"{count} stream samples")


def expect_get_reply(reply, option, value):
    address, data = reply
    check(address == MODULE, f"reply from {address}, expected module {MODULE}")
    check(len(data) >= 4, f"reply {data.hex()} too short for a value")
    check(data[0] == SYSTEM and data[1] == option, f"reply {data.hex()} is not for system option {option}")
    check(data[2] & 0x80 == 0, f"error reply {data.hex()}")
    got = int.from_bytes(data[3:], "big")
    check(got == value, f"option {option}: value {got:#x}, expected {value:#x}")


def gets_come_back_in_order(context, port):
    a, b = Client(context, port), Client(context, port)
    # Each client's requests go out back to back; replies must come to the
    # client that asked, in the order it asked.
    for _ in range(5):
        a.send(uei_get(OPT_SERIAL))
        b.send(uei_get(OPT_MODEL))
        a.send(uei_get(OPT_MODEL))
    ra, rb = a.await_replies(10), b.await_replies(5)
    for i, reply in enumerate(ra):
        if i % 2 == 0:
            expect_get_reply(reply, OPT_SERIAL, SERIAL)
        else:
            expect_get_reply(reply, OPT_MODEL, MODEL)
    for reply in rb:
        expect_get_reply(reply, OPT_MODEL, MODEL)
    a.receive_for(0.3)
    b.receive_for(0.3)
    check(not a.replies and not b.replies, f"unasked replies: {a.replies} {b.replies}")
    return a, b


def force_route_and_garbage_get_no_reply(client):
    client.send(packet(FORCE_ROUTE, 0x5A))
    # Frames that are no packet: empty, one byte, 31 bytes.
    for garbage in (b"", b"\x06", bytes([MODULE, 29]) + bytes(29)):
        client.send(garbage)
    client.send(uei_get(OPT_SERIAL))
    # The get's reply is the only reply: nothing answered the others.
    expect_get_reply(client.await_replies(1)[0], OPT_SERIAL, SERIAL)
    client.receive_for(0.3)
    check(not client.replies, f"replies to force-route or garbage: {client.replies}")


def streams_reach_the_enabling_client_once(streaming, quiet):
    key = MODULE << 24 | SYSTEM << 16 | OPT_SERIAL << 8 | 0
    for _ in range(2):
        streaming.send(stream_enable(key))
        address, data = streaming.await_replies(1)[0]
        check(address == MODULE and data[:3] == bytes([STREAM, 0xC1, 0]),
              f"stream enable answered {data.hex()}")
    streaming.await_samples(20)
    for _, data in streaming.samples:
        check(len(data) == 17 and data[2] == 0x40 and data[3] == 3,
              f"sample {data.hex()} is not a 32-bit sample of index 0")
        check(data[1] == OPT_SERIAL and int.from_bytes(data[12:16], "big") == SERIAL,
              f"sample {data.hex()} does not carry the serial number")
    # Listed once: no sample arrives twice.
    stamps = [bytes(data[4:12]) for _, data in streaming.samples]
    check(len(stamps) == len(set(stamps)), "a stream sample arrived twice")
    check(streaming.batches < len(streaming.samples), "samples arrive one per frame, not in batches")
    quiet.receive_for(0.3)
    check(not quiet.samples, "stream samples reached a client that did not enable streaming")


def loader_and_resets_are_refused(client):
    """Each refusal is an error reply, in the order asked."""
    cases = [
        (packet(MODULE, LOADER, 0x00), bytes([LOADER, 0x00, 0x80, REFUSED])),  # loader INIT
        (packet(MODULE, LOADER, 0x03, 0, 0, 0, 0x40, 0), bytes([LOADER, 0x07, REFUSED])),  # PREPARE: a status
        (packet(MODULE, SYSTEM, 0x80 | OPT_RESET, 0x20), bytes([SYSTEM, 0x80 | OPT_RESET, 0x80, REFUSED])),
    ]
    for request, _ in cases:
        client.send(request)
    for (request, expected), (address, data) in zip(cases, client.await_replies(len(cases))):
        check(address == MODULE and bytes(data) == expected,
              f"{request.hex()} answered {address} {bytes(data).hex()}, expected {expected.hex()}")


def mark(value):
    """A set the device records: proof of which client's frames reached it."""
    return packet(MODULE, SYSTEM, 0x80 | OPT_LED, 0x20, value)


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise Failure("no VmHWM in /proc status")


def served(fixture, args, drive):
    """Runs drive(context, port, pid) against the fixture; its closing report."""
    server = subprocess.Popen([fixture, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().split()
        check(len(line) == 4 and line[0] == "serving" and line[2] == "on", f"fixture said {line}")
        check(int(line[1], 16) == SERIAL, f"fixture serves {line[1]}")
        context = zmq.Context()
        try:
            drive(context, int(line[3]), server.pid)
        finally:
            context.destroy(linger=0)
        out, _ = server.communicate(timeout=DEADLINE_S)
        check(server.returncode == 0, f"fixture exited with {server.returncode}")
        report = {fields[0]: fields[1:] for fields in (line.split() for line in out.splitlines()) if fields}
        check({"forceroute", "upgrade", "marks"} <= report.keys(), f"fixture ended with {out!r}")
        check(report["upgrade"] == ["0"], f"loader commands reached the device: {report['upgrade']}")
        return report
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def run(fixture):
    def drive(context, port, _):
        a, b = gets_come_back_in_order(context, port)
        force_route_and_garbage_get_no_reply(a)
        streams_reach_the_enabling_client_once(a, b)
        loader_and_resets_are_refused(b)
        # The server still answers after all that.
        b.send(uei_get(OPT_SERIAL))
        expect_get_reply(b.await_replies(1)[0], OPT_SERIAL, SERIAL)

    report = served(fixture, [], drive)
    check("90" not in report["forceroute"], f"a client's force-route reached the device: {report}")


def run_keyed(fixture):
    """CURVE: only a client whose public certificate is in clients/ gets through."""
    with tempfile.TemporaryDirectory() as scratch:
        keys = os.path.join(scratch, "server")
        os.makedirs(os.path.join(keys, "clients"))
        ours, stranger = (zmq.auth.load_certificate(zmq.auth.create_certificates(scratch, name)[1])
                          for name in ("ours", "stranger"))
        shutil.copy(os.path.join(scratch, "ours.key"), os.path.join(keys, "clients", "ours.key"))
        impostor_public, _ = zmq.curve_keypair()

        def drive(context, port, pid):
            server_public, _ = zmq.auth.load_certificate(os.path.join(keys, "server.key"))
            refused = [Client(context, port, (*stranger, server_public)),  # not in clients/
                       Client(context, port),  # no key at all
                       Client(context, port, (*ours, impostor_public))]  # the wrong server key
            for i, client in enumerate(refused):
                client.send(mark(0xB0 + i))
                client.send(uei_get(OPT_SERIAL))
            good = Client(context, port, (*ours, server_public))
            good.send(uei_get(OPT_SERIAL))
            expect_get_reply(good.await_replies(1)[0], OPT_SERIAL, SERIAL)
            good.send(mark(0xA1))
            good.await_replies(1)
            loader_and_resets_are_refused(good)
            # One oversized message costs the server nothing like its size.
            before = peak_memory_kib(pid)
            flooder = Client(context, port, (*ours, server_public))
            flooder.send(bytes(64 * 1024 * 1024))
            good.send(uei_get(OPT_MODEL))
            expect_get_reply(good.await_replies(1)[0], OPT_MODEL, MODEL)
            grown = peak_memory_kib(pid) - before
            check(grown < 16 * 1024, f"the server grew by {grown} KiB on a 64 MiB message")
            for client in refused:
                check(not client.socket.poll(0), "a refused client received something")

        report = served(fixture, ["--keys", keys], drive)
        check(report["marks"] == [str(0xA1)], f"refused clients' frames reached the device: {report['marks']}")
        check(os.stat(os.path.join(keys, "server.key_secret")).st_mode & 0o077 == 0,
              "the server's secret key is readable by others")


def main():
    if len(sys.argv) != 2:
        print(__doc__.splitlines()[-1].strip(), file=sys.stderr)
        return 2
    try:
        run(sys.argv[1])
        if zmq.has("curve"):
            run_keyed(sys.argv[1])
        else:
            print("no CURVE in this libzmq: the keyed run is skipped")
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
