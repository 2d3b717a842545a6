"""Run from an installed wheel, with no path and no QSS_MODULE: the client
must load the module the wheel carries, and a few records of several sizes
must come back as sent. Prints the module's path and version."""
import os
import sys

import quorlan_streaming_server as qss

assert not os.environ.get("QSS_MODULE"), "QSS_MODULE is set"
server = qss.Server()
beside = os.path.join(os.path.dirname(os.path.abspath(qss.__file__)), "quorlan_streaming_server.libs")
if os.path.dirname(server._path) != beside:
    sys.exit(f"loaded {server._path}, not the module in {beside}")
source = qss.DataSource(server.callback_address)
server.read()
sent = [(10 + n, [(n, -n, [0.5 * i + n for i in range(n * 37)]), (1, 2, [])]) for n in range(6)]
for tag, blocks in sent:
    if source.send(tag, qss.make_packet(blocks)) != 0:
        sys.exit(f"the callback refused record {tag}")
got = [(r.tag, list(r.samples)) for r in server.records()]
if got != [(tag, [s for _, _, ss in blocks for s in ss]) for tag, blocks in sent]:
    sys.exit(f"read back other records than were sent: {got!r}")
print(f"wheel: ok, {len(got)} records; module {server._path}; version {server.version}")
