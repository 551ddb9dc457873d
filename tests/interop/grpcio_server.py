#!/usr/bin/python3
"""The service as a plain Python grpcio server, for the interoperability tests (tests/interop).

    grpcio_server.py -gen DIR -listen ADDR:PORT -cert FILE -key FILE -ca FILE -api-key KEY

DIR holds tesmor_pb2.py and tesmor_pb2_grpc.py, which grpc_tools makes from api/tesmor.proto
at build time; everything below the handlers is grpcio's own. It behaves as the grpc-go server
of tests/interop/grpc_go_server/main.go does (that file says how): mutual TLS, the API key and
the Basic entry checked, the same messages 100 ms apart, PermissionDenied for the image
"refused", and one graceful stop (GOAWAY, the open calls cut after 300 ms) during the first push
of "repo/app:graceful", after which it serves again on the same address. It writes
"listening on ADDR:PORT" once it takes connections, and ends on SIGTERM.
"""

import argparse
import base64
import sys
import threading
import time
from concurrent import futures

import grpc

PAUSE = 0.1
GRACE = 0.3
REFUSED_IMAGE = "refused"
GRACEFUL_IMAGE = "repo/app:graceful"


def parse_args():
    parser = argparse.ArgumentParser(prog="grpcio_server.py")
    for name in ("-gen", "-listen", "-cert", "-key", "-ca", "-api-key"):
        parser.add_argument(name, required=True)
    return parser.parse_args()


ARGS = parse_args()
sys.dont_write_bytecode = True
sys.path.insert(0, ARGS.gen)
import tesmor_pb2  # noqa: E402 (generated into ARGS.gen at build time)
import tesmor_pb2_grpc  # noqa: E402


def paced(messages):
    """Yields the messages with a pause before every one but the first."""
    for i, message in enumerate(messages):
        if i > 0:
            time.sleep(PAUSE)
        yield message


class Service(tesmor_pb2_grpc.TesmorServiceServicer):
    def __init__(self, api_key):
        self.api_key = api_key
        self.stop = threading.Event()  # a handler asks the main thread for the graceful stop
        self.stopped = False  # the graceful stop has been played
        self.lock = threading.Lock()

    def check_call(self, context, basic=None):
        """Ends the call Unauthenticated unless its metadata holds the API key and, when given,
        that authorization entry."""
        metadata = {}
        for key, value in context.invocation_metadata():
            metadata.setdefault(key, []).append(value)
        if metadata.get("api-key") != [self.api_key]:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "api-key missing or wrong")
        if basic is not None and metadata.get("authorization") != [basic]:
            context.abort(grpc.StatusCode.UNAUTHENTICATED,
                          "authorization does not match the credentials")

    def CommitStream(self, request, context):
        self.check_call(context)
        response = tesmor_pb2.CommitStreamResponse
        if request.image == REFUSED_IMAGE:
            yield response(code=0, msg="Checking " + request.containerId + "\n")
            context.abort(grpc.StatusCode.PERMISSION_DENIED,
                          "no access to container " + request.containerId)
        yield from paced([
            response(code=0, msg="Preparing " + request.containerId + "\n"),
            response(code=100, msg="Writing layer 1/2\n"),
            response(code=7, msg="layer 2/2 reused"),
            response(code=0, msg="Committed image " + request.image + "\n"),
        ])

    def PushStream(self, request, context):
        credential = (request.username + ":" + request.password).encode()
        self.check_call(context, "Basic " + base64.b64encode(credential).decode())
        chunks = [b"Pushing layer 1/2\n", b"Pushing layer 2/2\n",
                  b"Pushed " + request.image.encode() + b"\n"]
        if request.image == GRACEFUL_IMAGE:
            with self.lock:
                first, self.stopped = not self.stopped, True
            if first:
                yield tesmor_pb2.PushStreamResponse(msg=chunks[0])
                self.stop.set()
                while context.is_active():  # the stop cuts the call
                    time.sleep(0.02)
                return
        yield from paced(tesmor_pb2.PushStreamResponse(msg=chunk) for chunk in chunks)


def main():
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    credentials = grpc.ssl_server_credentials(
        [(read(ARGS.key), read(ARGS.cert))], root_certificates=read(ARGS.ca),
        require_client_auth=True)
    service = Service(ARGS.api_key)
    first = True
    while True:
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        tesmor_pb2_grpc.add_TesmorServiceServicer_to_server(service, server)
        if server.add_secure_port(ARGS.listen, credentials) == 0:
            sys.exit("grpcio_server.py: cannot listen on " + ARGS.listen)
        server.start()
        if first:
            print("listening on " + ARGS.listen, flush=True)
            first = False
        service.stop.wait()
        service.stop.clear()
        # GOAWAY to every connection at once; what is still open after the grace is cut.
        server.stop(GRACE).wait()


if __name__ == "__main__":
    main()
