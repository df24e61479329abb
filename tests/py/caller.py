#!/usr/bin/python3
"""An autobahn-python caller ("wamp.2.msgpack") that reports on standard output.

    /usr/bin/python3 caller.py <url> <realm> <calls>

<calls> is JSON text: an array of {"procedure": P, "args": [...]}, called one after the
other. Lines printed, one JSON object each:
    {"kind":"joined"}
    {"kind":"result","procedure":P,"args":[..]}
    {"kind":"call_error","procedure":P,"error":URI,"args":[..]}
    {"kind":"done"}                         after the last call, then the session leaves
    {"kind":"closed","code":C,"reason":R}   when the connection ends before "done"
    {"kind":"timeout"}                      after 60 s
Exit status: 0 after "done", 1 when the connection ended before it, 2 on timeout.
Autobahn checks every message it receives (an ERROR whose URI is not a valid URI ends
the connection), so "closed" before "done" shows a message that it refused.
"""

import asyncio
import json
import sys

import txaio

txaio.use_asyncio()

from autobahn.asyncio.wamp import ApplicationSession  # noqa: E402
from autobahn.asyncio.websocket import WampWebSocketClientFactory, WampWebSocketClientProtocol  # noqa: E402
from autobahn.wamp.exception import ApplicationError  # noqa: E402
from autobahn.wamp.serializer import MsgPackSerializer  # noqa: E402
from autobahn.wamp.types import CallResult, ComponentConfig  # noqa: E402
from autobahn.websocket.util import parse_url  # noqa: E402


def emit(line):
    # Flushed at once: the test reads the lines while this process runs.
    print(json.dumps(line), flush=True)


def result_args(result):
    if isinstance(result, CallResult):
        return list(result.results)
    return [] if result is None else [result]


class Caller(ApplicationSession):
    def __init__(self, config, calls, finished):
        super().__init__(config)
        self.calls = calls
        self.finished = finished

    async def onJoin(self, details):
        emit({"kind": "joined"})
        for call in self.calls:
            procedure = call["procedure"]
            try:
                result = await self.call(procedure, *call.get("args", []))
                emit({"kind": "result", "procedure": procedure, "args": result_args(result)})
            except ApplicationError as e:
                emit({"kind": "call_error", "procedure": procedure, "error": e.error, "args": list(e.args)})
            except Exception:
                return  # the connection is gone: "closed" tells
        emit({"kind": "done"})
        if not self.finished.done():
            self.finished.set_result(0)
        self.leave()


class Protocol(WampWebSocketClientProtocol):
    def onClose(self, wasClean, code, reason):
        finished = self.factory.finished
        if not finished.done():
            emit({"kind": "closed", "code": code, "reason": reason})
            finished.set_result(1)
        super().onClose(wasClean, code, reason)


async def main(url, realm, calls):
    loop = asyncio.get_running_loop()
    finished = loop.create_future()
    factory = WampWebSocketClientFactory(
        lambda: Caller(ComponentConfig(realm), calls, finished), url=url, serializers=[MsgPackSerializer()])
    factory.protocol = Protocol
    factory.finished = finished
    _, host, port, _, _, _ = parse_url(url)
    try:
        transport, _ = await loop.create_connection(factory, host, port)
    except OSError as e:
        emit({"kind": "closed", "code": None, "reason": str(e)})
        return 1
    try:
        status = await asyncio.wait_for(finished, 60)
    except asyncio.TimeoutError:
        emit({"kind": "timeout"})
        return 2
    # Give the GOODBYE a moment to go out before the connection is dropped.
    await asyncio.sleep(0.1)
    transport.close()
    return status


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write("usage: caller.py <url> <realm> <calls>\n")
        sys.exit(3)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3]))))
