"""A TCP relay to an adb server that records the requests each connection opened with
(host:transport's and the service's after it, or its one request), one JSON line each:
[NUMBER, REQUEST], NUMBER the connection's, in the order they were accepted.

  relay.py LISTEN_ADDRESS UPSTREAM_HOST:PORT RECORD_FILE

It prints the port it listens on, then relays until it is killed."""

import json
import socket
import sys
import threading


def main(listen, upstream, record):
    host, port = upstream.rsplit(":", 1)
    listener = socket.socket()
    listener.bind((listen, 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    lock = threading.Lock()
    number = 0
    while True:
        client, _ = listener.accept()
        server = socket.create_connection((host, int(port)))
        number += 1

        def note(request, number=number):
            with lock, open(record, "a") as file:
                file.write(json.dumps([number, request]) + "\n")
        threading.Thread(target=copy, args=(client, server, note), daemon=True).start()
        threading.Thread(target=copy, args=(server, client, None), daemon=True).start()


def copy(source, target, note):
    """Bytes from source to target until either ends; `note` takes the requests that open
    the stream: the first, and the one after it when the first is host:transport's."""
    pending, taken = b"", []
    while True:
        try:
            data = source.recv(65536)
        except OSError:
            data = b""
        if not data:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return
        if note and (not taken or (len(taken) == 1 and taken[0].startswith("host:transport"))):
            pending += data
            while (len(pending) >= 4 and len(pending) >= 4 + int(pending[:4], 16)
                   and (not taken or len(taken) == 1 and taken[0].startswith("host:transport"))):
                length = int(pending[:4], 16)
                taken.append(pending[4:4 + length].decode("utf-8", "replace"))
                note(taken[-1])
                pending = pending[4 + length:]
        try:
            target.sendall(data)
        except OSError:
            return


if __name__ == "__main__":
    main(*sys.argv[1:4])
