"""A scripted HTTP server on 127.0.0.1 for the binding's tests: it answers the
exchange's three requests (login, upload, download) from a script the test
sets, and records every request."""

import http.server
import threading
import xml.etree.ElementTree as ET


class ScriptedServer:
    def __init__(self):
        self.login_count = "1"
        self.orders = "<ORDERS/>"
        self.requests = []  # (method, target, body text)
        self._lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                with outer._lock:
                    outer.requests.append((self.command, self.path, body))
                    reply = outer._reply(self.path, body)
                data = reply.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/xml; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = _answer

            def log_message(self, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        self.url = "http://127.0.0.1:%d/" % self._httpd.server_address[1]

    def _reply(self, path, body):
        if "/api/xml/login/" in path:
            return "<RESPONSE><COUNT>%s</COUNT></RESPONSE>" % self.login_count
        if "/api/xml/upload/" in path:
            return "<RESPONSE><COUNT>%d</COUNT></RESPONSE>" % len(records_of(body))
        if "type=svchdll" in path:
            return self.orders
        return "<RESPONSE/>"

    def requests_to(self, piece):
        with self._lock:
            return [r for r in self.requests if piece in r[1]]

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)


def records_of(xml_text):
    """The record elements of a document, each as [(child name, text)]."""
    if not xml_text.strip():
        return []
    root = ET.fromstring(xml_text)
    return [[(child.tag, child.text or "") for child in record] for record in root]
