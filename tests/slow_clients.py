"""Slow HTTP clients that try to hold every connection of a server: each
sends a request line, then one more header line every few seconds, and never
ends its header. Closed connections are opened again at the next round, as a
determined client would. Also the victim's timed request from another
address."""
import http.client
import socket
import threading
import time


class SlowClients:
    def __init__(self, port, count, source="127.0.0.1", interval=8.0, host="127.0.0.1"):
        self.port, self.count, self.source, self.interval, self.host = port, count, source, interval, host
        self.socks = [None] * count
        self.opened = 0  # connections made, reconnections included
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._fill()
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        for s in self.socks:
            if s:
                s.close()

    def held(self):
        """Connections the server has not closed (as far as a peek can tell)."""
        n = 0
        for s in self.socks:
            if s is None:
                continue
            try:
                if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    continue
            except BlockingIOError:
                pass
            except OSError:
                continue
            n += 1
        return n

    def _fill(self):
        for i in range(self.count):
            if self.socks[i] is not None:
                continue
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind((self.source, 0))
                s.settimeout(5)
                s.connect((self.host, self.port))
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                s.setblocking(False)
            except OSError:
                s.close()
                continue
            self.socks[i] = s
            self.opened += 1

    def _run(self):
        while not self._stop.wait(self.interval):
            for i, s in enumerate(self.socks):
                if s is None:
                    continue
                try:
                    s.send(b"X-Slow: 1\r\n")
                except OSError:
                    s.close()
                    self.socks[i] = None
            self._fill()


def timed_get(port, source, host="127.0.0.1", timeout=10.0):
    """(status, seconds) of one GET / from `source`; status None on failure."""
    start = time.monotonic()
    c = http.client.HTTPConnection(host, port, timeout=timeout, source_address=(source, 0))
    try:
        c.request("GET", "/")
        resp = c.getresponse()
        resp.read()
        return resp.status, time.monotonic() - start
    except OSError:
        return None, time.monotonic() - start
    finally:
        c.close()
