#!/usr/bin/env python3
"""An SMTP server on 127.0.0.1:PORT (aiosmtpd) that writes each message it accepts into the folder
given: N.msg with the bytes received, N.rcpt with the envelope recipients. Runs until killed."""
import os
import signal
import sys

from aiosmtpd.controller import Controller

port, folder = int(sys.argv[1]), sys.argv[2]
count = 0


class Sink:
    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        base = os.path.join(folder, str(count))
        with open(base + ".rcpt", "w") as f:
            f.write("\n".join(envelope.rcpt_tos))
        with open(base + ".msg.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(base + ".msg.tmp", base + ".msg")
        return "250 OK"


controller = Controller(Sink(), hostname="127.0.0.1", port=port)
controller.start()
with open(os.path.join(folder, "ready"), "w") as f:
    f.write("ready")
signal.pause()
