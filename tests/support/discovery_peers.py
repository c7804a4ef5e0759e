#!/usr/bin/python3
"""Peers of the endpoint race for tests, on loopback.

  discovery_peers.py sign --request JSON
                               JSON is {"url", "body", "amz_date", "key_id", "secret"}; prints the
                               Authorization header that botocore's SigV4 signer gives the
                               invocation request at that time.
  discovery_peers.py lambda    a signed-function stand-in: POST .../functions/v-to/invocations is
                               answered with --answer only when botocore, signing the very request
                               received (same headers, body and x-amz-date), arrives at the same
                               Authorization header; otherwise 403. Credentials come from the
                               LAMBDA_KEY_ID and LAMBDA_SECRET variables.
  discovery_peers.py config    a configuration-document server: every GET is answered with --answer.

Both servers print "ready PORT" once they listen. --tls DIR makes a server speak HTTPS with a
certificate for 127.0.0.1 issued by a test CA made on the spot (DIR/ca.pem, for the client's
SSL_CERT_FILE). The servers run until they are killed (the tests tie them to their own life).
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

INVOCATION_PATH = "/2015-03-31/functions/v-to/invocations"
SIGNED = ("content-type", "x-amz-invocation-type")


def botocore_authorization(url, body, amz_date, key_id, secret, headers=None):
    """The Authorization header botocore's SigV4 signer puts on the invocation request."""
    headers = headers or {"content-type": "application/json", "x-amz-invocation-type": "RequestResponse"}
    req = AWSRequest(method="POST", url=url, data=body, headers=dict(headers))
    auth = SigV4Auth(Credentials(key_id, secret), "lambda", "ap-east-1")
    # add_auth() would take the clock's time; these are its steps with the request's own time.
    req.context["timestamp"] = amz_date
    auth._modify_request_before_signing(req)
    canonical = auth.canonical_request(req)
    signature = auth.signature(auth.string_to_sign(req, canonical), req)
    auth._inject_signature_to_request(req, signature)
    return req.headers["Authorization"]


def make_tls(folder):
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
        "-out", ca_pem, "-days", "2", "-subj", "/CN=Dorvinet test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem, "-days", "2",
        "-extfile", ext)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem, key)
    return ctx


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.server.kind != "config":
            return self.answer(404, '{"message":"not found"}')
        self.answer(200, self.server.reply)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        if self.server.kind != "lambda" or self.path != INVOCATION_PATH:
            return self.answer(404, '{"message":"not found"}')
        scheme = "https" if self.server.tls else "http"
        url = "%s://%s%s" % (scheme, self.headers.get("host"), self.path)
        headers = {name: self.headers.get(name, "") for name in SIGNED}
        expected = botocore_authorization(url, body, self.headers.get("x-amz-date", ""), os.environ["LAMBDA_KEY_ID"],
                                          os.environ["LAMBDA_SECRET"], headers)
        if self.headers.get("authorization") != expected:
            return self.answer(403, '{"message":"The request signature we calculated does not match"}')
        self.answer(200, self.server.reply)


def serve(kind, args):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.kind, server.reply, server.tls = kind, args.answer, bool(args.tls)
    if args.tls:
        server.socket = make_tls(args.tls).wrap_socket(server.socket, server_side=True)
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["sign", "lambda", "config"])
    p.add_argument("--answer", default="{}")
    p.add_argument("--tls", default="")
    p.add_argument("--request", default="{}")
    args = p.parse_args()
    if args.command == "sign":
        q = json.loads(args.request)
        print(botocore_authorization(q["url"], q["body"].encode(), q["amz_date"], q["key_id"], q["secret"]))
        return
    serve(args.command, args)


if __name__ == "__main__":
    main()
