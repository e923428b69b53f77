#!/usr/bin/env python3
"""A minimal registry for tests that authenticates like Docker Hub: a bearer token from a token
service. Serves the images of an OCI layout read-only over HTTPS on 127.0.0.1.

  GET /v2/                          401 with a Bearer challenge unless the token is sent
  GET /token?service=..&scope=..    the token, for basic credentials user:password
  GET /v2/<repo>/manifests/<ref>    by tag (index.json's ref names) or digest; needs the token
  GET /v2/<repo>/blobs/<digest>     a redirect to /storage/<digest>; needs the token
  GET /storage/<digest>             the blob, no authentication (as a storage back end)

Every request is logged to stderr with its path and whether it carried a token; credentials
themselves are never logged.
"""
import argparse
import base64
import http.server
import json
import os
import re
import ssl
import sys
import urllib.parse


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--layout", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--token", required=True)
    args = p.parse_args()
    host = "127.0.0.1:%d" % args.port

    with open(os.path.join(args.layout, "index.json")) as f:
        index = json.load(f)
    tags = {}
    for m in index["manifests"]:
        name = m.get("annotations", {}).get("org.opencontainers.image.ref.name")
        if name:
            tags[name] = (m["digest"], m["mediaType"])

    def blob(digest):
        if not re.fullmatch(r"sha256:[0-9a-f]{64}", digest):
            return None
        path = os.path.join(args.layout, "blobs", "sha256", digest[7:])
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *a):
            sys.stderr.write("%s token=%s\n" % (self.path, self.authorized()))

        def authorized(self):
            return self.headers.get("Authorization") == "Bearer " + args.token

        def send(self, code, body=b"", headers=()):
            self.send_response(code)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def challenge(self):
            scope = ""
            if self.path != "/v2/":
                scope = ',scope="repository:%s:pull"' % args.repo
            self.send(401, b'{"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]}',
                      [("WWW-Authenticate",
                        'Bearer realm="https://%s/token",service="fake-registry"%s' % (host, scope))])

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path == "/token":
                params = {k: v[0] for k, v in urllib.parse.parse_qs(query).items()}
                want = "Basic " + base64.b64encode(
                    ("%s:%s" % (args.user, args.password)).encode()).decode()
                if self.headers.get("Authorization") != want:
                    return self.send(401, b'{"details":"wrong credentials"}')
                if params.get("service") != "fake-registry" or \
                        params.get("scope") != "repository:%s:pull" % args.repo:
                    return self.send(400, b'{"details":"bad service or scope"}')
                return self.send(200, json.dumps({"token": args.token}).encode(),
                                 [("Content-Type", "application/json")])
            if path.startswith("/storage/"):
                data = blob(path[len("/storage/"):])
                return self.send(200, data) if data is not None else self.send(404)
            if not self.authorized():
                return self.challenge()
            if path == "/v2/":
                return self.send(200, b"{}")
            m = re.fullmatch(r"/v2/(.+)/(manifests|blobs)/([^/]+)", path)
            if not m or m.group(1) != args.repo:
                return self.send(404, b'{"errors":[{"code":"NAME_UNKNOWN","message":"unknown"}]}')
            kind, ref = m.group(2), m.group(3)
            if kind == "blobs":
                return self.send(307, b"", [("Location", "https://%s/storage/%s" % (host, ref))])
            digest, media_type = tags.get(ref, (ref, None))
            data = blob(digest)
            if data is None:
                return self.send(404, b'{"errors":[{"code":"MANIFEST_UNKNOWN","message":"unknown"}]}')
            if media_type is None:
                media_type = json.loads(data).get("mediaType", "application/json")
            self.send(200, data, [("Content-Type", media_type), ("Docker-Content-Digest", digest)])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
