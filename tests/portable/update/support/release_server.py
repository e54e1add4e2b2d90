#!/usr/bin/python3
# A release server for the updater's tests: HTTPS on 127.0.0.1 with the certificate it is given, answering
# each path as the routes file says (read again for every request), and logging every request as one JSON
# line. Prints its port on the first line of standard output.
#
# A route is an object: {"file": path} answers 200 with that file's bytes; "length" overrides the announced
# Content-Length, "no_length" announces none (the body ends when the connection closes), "cut_after" closes
# the connection after that many body bytes, "pause_every"/"pause_ms" slow the body down; {"status": N} with
# an optional "location" answers with no body; {"hold": path} waits until that path exists first.
import http.server, json, os, socketserver, ssl, sys, time

cert, key, routes_path, log_path = sys.argv[1:5]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(json.dumps({"path": self.path, "host": self.headers.get("Host"),
                                  "agent": self.headers.get("User-Agent"),
                                  "encoding": self.headers.get("Accept-Encoding")}) + "\n")
        try:
            with open(routes_path) as f:
                routes = json.load(f)
        except Exception:
            routes = {}
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "hold" in route:
            deadline = time.time() + 60
            while not os.path.exists(route["hold"]) and time.time() < deadline:
                time.sleep(0.02)
        if "file" not in route:
            self.send_response(route.get("status", 200))
            if "location" in route:
                self.send_header("Location", route["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(route["file"], "rb") as f:
            body = f.read()
        self.send_response(200)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(route.get("length", len(body))))
        self.end_headers()
        cut = route.get("cut_after")
        if cut is not None:
            body = body[:cut]
        pause_every = route.get("pause_every", 0)
        if pause_every:
            for at in range(0, len(body), pause_every):
                self.wfile.write(body[at:at + pause_every])
                self.wfile.flush()
                time.sleep(route.get("pause_ms", 10) / 1000)
        else:
            self.wfile.write(body)
        if cut is not None:
            self.wfile.flush()
            self.close_connection = True

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
