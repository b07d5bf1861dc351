"""A real FTP server on 127.0.0.1 for the tests, started by FtpTestServer.

Prints "PORT <n>" once it listens, then serves until it is killed.
Modes: normal; refuse (the account may list but not store files); cut (the
data connection is closed after --cut-after bytes of an upload); silent (a
socket that accepts connections and never says a word).
"""

import argparse
import logging
import socket
import sys


def serve_silently():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT", listener.getsockname()[1], flush=True)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # kept open, never answered


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--home", required=True)
    parser.add_argument("--user", required=True)
    secret = parser.add_mutually_exclusive_group(required=True)
    secret.add_argument("--password")
    # The first line of standard input: a password on the command line is
    # shown to every user by ps, which matters for a server that outlives a
    # test (the demo's).
    secret.add_argument("--password-stdin", action="store_true")
    parser.add_argument("--mode", default="normal",
                        choices=["normal", "refuse", "cut", "silent"])
    parser.add_argument("--cut-after", type=int, default=65536)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    if args.password_stdin:
        args.password = sys.stdin.readline().rstrip("\r\n")
        if not args.password:
            parser.error("--password-stdin: standard input held no password")

    if args.mode == "silent":
        serve_silently()
        return

    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FTPHandler
    from pyftpdlib.servers import FTPServer

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    permissions = "elr" if args.mode == "refuse" else "elradfmwMT"
    authorizer.add_user(args.user, args.password, args.home, perm=permissions)

    if args.cert:
        from OpenSSL import SSL
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        class Handler(TLS_FTPHandler):
            pass

        Handler.certfile = args.cert
        Handler.keyfile = args.key
        # Under TLS 1.3 a client's second data connection in one session can
        # end in a reset, which pyftpdlib answers with 226 for a cut file
        # (curl -T shows it too); TLS 1.2 keeps the test about the client.
        Handler.ssl_options = (Handler.ssl_options or 0) | SSL.OP_NO_TLSv1_3
        # Plain text is refused, so a success proves the client used TLS.
        Handler.tls_control_required = True
        Handler.tls_data_required = True

        class SecureData(TLS_DTPHandler):
            # A client may begin the data connection's handshake before it
            # sends STOR; pyftpdlib would take those bytes for a hang-up.
            def readable(self):
                if self._ssl_requested and not self._ssl_established:
                    return True
                return super().readable()

        data_base = SecureData
    else:
        class Handler(FTPHandler):
            pass

        data_base = DTPHandler

    if args.mode == "cut":
        limit = args.cut_after

        class CuttingDTP(data_base):
            def handle_read(self):
                super().handle_read()
                if not self._closed and self.tot_bytes_received >= limit:
                    self._resp = ("426 Connection closed; transfer aborted.",
                                  logging.getLogger().info)
                    self.close()

        # The loop calls handle_read_event, bound to the base class's reader.
        CuttingDTP.handle_read_event = CuttingDTP.handle_read
        Handler.dtp_handler = CuttingDTP
    else:
        Handler.dtp_handler = data_base

    Handler.authorizer = authorizer
    Handler.banner = "test server ready"
    server = FTPServer(("127.0.0.1", 0), Handler)
    server.max_cons = 64
    print("PORT", server.address[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
