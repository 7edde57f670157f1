#!/usr/bin/env python3
"""A scripted smart card for the vpcd reader driver (vsmartcard-vpcd) of pcscd.

It connects to the port vpcd listens on and answers: power and reset commands silently, the
ATR request with its ATR, and APDUs:
  SELECT (00 A4 ..)                         -> 9000
  VERIFY (00 20 00 80 08 <8-byte PIN field>) -> 9000 for the card's PIN padded with FF, else 63C2
  READ BINARY (00 B0 ..)                     -> DEADBEEF 9000
  anything else                              -> 6D00
Every APDU it receives is appended, in hex, to the journal file when one is given. The ATR's
historical bytes ("VORNA-CARD" unless given) tell one card from another.

usage: virtual_card.py PORT PIN [JOURNAL [HISTORICAL]]
"""
import socket
import struct
import sys
import time

HISTORICAL = b"VORNA-CARD"


def make_atr(historical):
    # T0 (TD1 and the number of historical bytes), TD1, TD2 (T=1)
    body = bytes([0x80 | len(historical), 0x80, 0x01]) + historical
    tck = 0
    for b in body:
        tck ^= b
    return bytes([0x3B]) + body + bytes([tck])


def answer(apdu, pin):
    if apdu[:2] == b"\x00\xa4":
        return b"\x90\x00"
    if apdu[:5] == b"\x00\x20\x00\x80\x08" and len(apdu) >= 13:
        expected = pin.encode().ljust(8, b"\xff")
        return b"\x90\x00" if apdu[5:13] == expected else b"\x63\xc2"
    if apdu[:2] == b"\x00\xb0":
        return b"\xde\xad\xbe\xef\x90\x00"
    return b"\x6d\x00"


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("reader closed")
        data += chunk
    return data


def send(sock, payload):
    sock.sendall(struct.pack(">H", len(payload)) + payload)


def main():
    port, pin = int(sys.argv[1]), sys.argv[2]
    journal = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    historical = sys.argv[4].encode()[:15] if len(sys.argv) > 4 else HISTORICAL
    deadline = time.time() + 30
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.time() > deadline:
                return 1
            time.sleep(0.05)
    atr = make_atr(historical)
    while True:
        try:
            (length,) = struct.unpack(">H", recv_exact(sock, 2))
            message = recv_exact(sock, length)
        except ConnectionError:
            return 0
        if length == 1:
            if message[0] == 4:  # get ATR
                send(sock, atr)
            continue  # power off (0), power on (1), reset (2): no answer
        if journal:
            with open(journal, "a") as f:
                f.write(message.hex().upper() + "\n")
        send(sock, answer(message, pin))


if __name__ == "__main__":
    sys.exit(main())
