#!/usr/bin/python3
# An SMTP sink for the tests: listens on 127.0.0.1 on a port the system
# picks, prints that port on a line of its own, and writes each message it
# accepts into the directory given as NNNN.eml: "MAIL FROM:<sender>", one
# "RCPT TO:<recipient>" line per recipient, an empty line, then the message
# as received. A file appears whole (written aside, then renamed) before the
# sink answers 250, so a client that got its answer finds the file.
import asyncio
import os
import socket
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = os.path.join(self.directory, "%04d.eml" % self.count)
        with open(name + ".part", "wb") as f:
            f.write(("MAIL FROM:<%s>\n" % ("" if envelope.mail_from in (None, "<>") else envelope.mail_from)).encode())
            for r in envelope.rcpt_tos:
                f.write(("RCPT TO:<%s>\n" % r).encode())
            f.write(b"\n")
            f.write(envelope.original_content)
        os.rename(name + ".part", name)
        return "250 OK"


async def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    handler = Handler(sys.argv[1])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(handler, hostname="sink.test"), sock=sock)
    print(sock.getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
