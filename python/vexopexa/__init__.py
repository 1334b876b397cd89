"""The guest bridge library from Python.

A thin, typed layer over ``libvexopexa.so.1`` (loaded with :mod:`ctypes`):
each fact is a function that returns a plain Python value or raises a
:class:`VexopexaError` subclass that says why::

    import vexopexa

    try:
        print(vexopexa.host_version())        # HostVersion(major=4, ...)
    except vexopexa.HostError as error:
        print("no host version:", error.reason)

The library is found through ``$VEXOPEXA_LIBRARY`` (a path), else by
:func:`ctypes.util.find_library`, else as ``libvexopexa.so.1``. Every call
asks anew; nothing is cached. The functions are safe to call from several
threads.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import errno
import json
import os
import socket
import stat
import struct
import threading
import time
from typing import NamedTuple, Optional

__all__ = [
    "HOST_SOCKET_PATH",
    "SERIAL_PATH",
    "HostVersion",
    "HostVersionInfo",
    "VexopexaError",
    "LibraryError",
    "HostError",
    "HostUnreachableError",
    "HostTimeoutError",
    "HostRefusedError",
    "GuestError",
    "BadParameterError",
    "OpenFailedError",
    "ReadFailedError",
    "OutOfMemoryError",
    "host_serial",
    "host_serial_bytes",
    "host_version",
    "host_hibernating",
    "guest_serial",
    "guest_serial_bytes",
    "guest_uptime",
    "is_privileged",
    "is_docker",
    "set_hostname",
    "socket_connect_by_path",
    "write_data_to_socket",
    "read_data_from_socket",
    "send_data_to_host",
    "library",
]

HOST_SOCKET_PATH = "/usr/vexo/pexa/pexa_host.sock"
SERIAL_PATH = "/usr/vexo/etc/vexopexa/serial"
_INIT_STAT_PATH = "/proc/1/stat"

# The buffers the library is given; a host reply holds at most 1023 bytes.
_HOST_SERIAL_SIZE = 1024
_GUEST_SERIAL_SIZE = 64
_REPLY_SIZE = 1024
# The library waits this long for each step of an exchange,
_LIBRARY_WAIT_S = 5.0
# and this long for a whole exchange.
_LIBRARY_BOUND_S = 6.0
# A host fact is known, or the reason why not, by this time after its start
# when the library's call leaves time to look for it.
_FACT_BOUND_S = 5.6
# Bytes of sockaddr_un's sun_path, its NUL included.
_SOCKET_PATH_ROOM = 108
_MAX_REPLY_LENGTH = 1023

_SERIAL_REQUEST = '{"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"}'
_VERSION_REQUEST = '{"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"}'
_HIBERNATION_REQUEST = '{"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"}'


class HostVersionInfo(ctypes.Structure):
    """The library's ``HostVersionInfo`` record."""

    _fields_ = [
        ("nMajor", ctypes.c_int32),
        ("nMinor", ctypes.c_int32),
        ("nBuildNumber", ctypes.c_int32),
        ("nSmallfixNumber", ctypes.c_int32),
    ]


class HostVersion(NamedTuple):
    """The host's version; ``str()`` gives ``major.minor.build.smallfix``."""

    major: int
    minor: int
    build: int
    smallfix: int

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.build}.{self.smallfix}"


class VexopexaError(Exception):
    """A fact could not be had; ``reason`` says why in words."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class LibraryError(VexopexaError):
    """``libvexopexa.so.1`` cannot be loaded, or lacks one of its functions."""


class HostError(VexopexaError):
    """The host service gave no usable answer."""


class HostUnreachableError(HostError):
    """The socket cannot be reached: missing, not a socket, no permission, nothing listening.

    ``errno`` is the failed call's error number where one is known, else None.
    """

    def __init__(self, reason: str, errno: Optional[int] = None) -> None:
        super().__init__(reason)
        self.errno = errno


class HostTimeoutError(HostError):
    """The host service did not answer in time."""


class HostRefusedError(HostError):
    """The host service refused the question; ``code`` is its refusal code."""

    def __init__(self, reason: str, code: int) -> None:
        super().__init__(reason)
        self.code = code


class GuestError(VexopexaError):
    """A guest fact failed; ``code``, ``file`` and ``line`` come from the core error record."""

    def __init__(self, reason: str, code: int, file: str = "", line: int = 0) -> None:
        super().__init__(reason)
        self.code = code
        self.file = file
        self.line = line


class BadParameterError(GuestError):
    """Error record 0x0D00: a bad argument, or a serial that does not fit."""


class OpenFailedError(GuestError):
    """Error record 0x0900: the file could not be opened."""


class ReadFailedError(GuestError):
    """Error record 0x0A00: the file could not be read."""


class OutOfMemoryError(GuestError):
    """Error record 0x0200: out of memory."""


_GUEST_ERRORS = {
    0x0D00: (BadParameterError, "bad parameter"),
    0x0900: (OpenFailedError, "open failed"),
    0x0A00: (ReadFailedError, "read failed"),
    0x0200: (OutOfMemoryError, "out of memory"),
}

# The host service's refusal codes and their words, as the wire contract
# declares them (common/include/vexo/host_contract.h); a test holds the two
# together.
_REFUSALS = {
    100: "the request was too large",
    101: "the request ended before its announced length",
    102: "the request was not a NUL-terminated text",
    103: "the request was not valid JSON",
    104: "the request was not a JSON object",
    200: "unknown api",
    201: "unknown method",
    202: "unknown status type",
    203: "an argument of the request was missing or of the wrong type",
    300: "forbidden, this guest is not on the host's allow lists",
    310: "the host withholds its serial number",
    311: "the host withholds its version",
    312: "the host withholds its hibernation state",
    400: "the host's serial number is unknown",
    401: "the host's hibernation state could not be checked",
    402: "the host's version is not configured",
    429: "the host service is busy, retry later",
    500: "internal error of the host service",
}


def _load() -> ctypes.CDLL:
    path = os.environ.get("VEXOPEXA_LIBRARY") or ctypes.util.find_library("vexopexa") or "libvexopexa.so.1"
    try:
        # errno is kept for socket_connect_by_path, which carries it.
        lib = ctypes.CDLL(path, use_errno=True)
    except OSError as error:
        raise LibraryError(f"cannot load the library: {error}") from error
    c_int, c_int32, c_char_p, c_size_t = ctypes.c_int, ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t
    signatures = {
        "SocketConnectByPath": (c_int, [c_char_p, ctypes.POINTER(c_int)]),
        "WriteDataToSocket": (c_int, [c_int, c_char_p]),
        "ReadDataFromSocket": (c_int, [c_int, ctypes.c_char_p, c_size_t]),
        "SendDataToHost": (c_int, [c_char_p, ctypes.c_char_p, c_size_t]),
        "VEXOPEXAGetHostSerial": (c_int, [ctypes.c_char_p, c_size_t]),
        "VEXOPEXAGetHostVersion": (c_int, [ctypes.POINTER(HostVersionInfo)]),
        "VEXOPEXAIsHostHibernation": (c_int, [ctypes.POINTER(c_int32)]),
        "VEXOPEXAGetUptime": (c_int, [ctypes.POINTER(c_int32)]),
        "VEXOPEXAGetSerialNumber": (c_int, [ctypes.c_char_p, c_int32]),
        "VEXOPEXASetHostname": (c_int, [c_char_p]),
        "VEXOPEXAIsPrivilegedMode": (c_int, []),
        "VEXOIsDockerQOR": (c_int, []),
        # The core library's error record, reached through the library's
        # own dependency on libvexocore.so.6.
        "KESTLErrSetEx": (c_int32, [c_int32, c_char_p, c_int32]),
        "KESTLErrGet": (c_int32, []),
        "KESTLErrorGetFile": (c_char_p, []),
        "KESTLErrorGetLine": (c_int32, []),
    }
    for name, (result, arguments) in signatures.items():
        try:
            function = getattr(lib, name)
        except AttributeError as error:
            raise LibraryError(f"the library {path} has no function {name}") from error
        function.restype = result
        function.argtypes = arguments
    return lib


_lib: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()
# The error record is one for the whole process: a guest call, its clearing
# and its reading must not interleave with another thread's.
_record_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library, with the argument and result types of every exported function set.

    Raises :class:`LibraryError` when it cannot be loaded; the next call tries again.
    """
    global _lib
    with _load_lock:
        if _lib is None:
            _lib = _load()
        return _lib


def _c_text(text: bytes, what: str) -> bytes:
    """text for the library, which reads it up to its first NUL: one that holds a NUL is refused."""
    if b"\0" in text:
        raise ValueError(f"the {what} holds a NUL byte: the library would take only what comes before it")
    return text


def _text(raw: bytes) -> str:
    # Undecodable bytes survive a round trip through surrogateescape.
    return raw.decode("utf-8", errors="surrogateescape")


def _path_problem(path: str) -> Optional[str]:
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        failure = error
    else:
        return None if stat.S_ISSOCK(mode) else f"{path} is not a socket"
    parts = path.split("/")
    for count in range(2, len(parts) + 1):
        part = "/".join(parts[:count])
        last = count == len(parts)
        try:
            mode = os.stat(part).st_mode
        except FileNotFoundError:
            return ("no such file: " if last else "no such directory: ") + part
        except OSError:
            break
        if last:
            break
        if not stat.S_ISDIR(mode):
            return f"{part} is not a directory"
        if not os.access(part, os.X_OK, effective_ids=os.access in os.supports_effective_ids):
            return f"permission denied: may not enter the directory {part}"
    return f"cannot reach {path}: {failure.strerror}"


def _receive(connection: socket.socket, count: int, deadline: float) -> bytes:
    """count bytes, or fewer when the peer closed first; TimeoutError at the deadline."""
    got = b""
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        connection.settimeout(left)
        part = connection.recv(count - len(got))
        if not part:
            break
        got += part
    return got


class _Closed(Exception):
    """The host service closed the connection before its whole reply; the text says where."""


def _exchange(request: str, deadline: float) -> bytes:
    """The reply text to request on a connection of the module's own, all by the deadline.

    b"" for a length no reply may have. Raises _Closed when the host closed
    without a whole reply, TimeoutError, or OSError when the socket cannot be
    reached.
    """
    data = request.encode("utf-8") + b"\0"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(max(deadline - time.monotonic(), 0.001))
        connection.connect(HOST_SOCKET_PATH)
        connection.sendall(struct.pack("=I", len(data)) + data)
        header = _receive(connection, 4, deadline)
        if not header:
            raise _Closed("the host service closed the connection without an answer")
        if len(header) < 4:
            raise _Closed(f"the host service closed the connection after {len(header)} of the 4 bytes "
                          "of its answer's length header")
        (length,) = struct.unpack("=I", header)
        if length > _MAX_REPLY_LENGTH:
            return b""
        payload = _receive(connection, length, deadline)
        if len(payload) < length:
            raise _Closed(f"the host service closed the connection after {len(payload)} of its {length} bytes")
        return payload.split(b"\0", 1)[0]


def _refusal(reply: bytes) -> Optional[HostRefusedError]:
    try:
        answer = json.loads(_text(reply))
        refusal = answer["error"] if answer.get("success") is False else None
        code = refusal["code"] if isinstance(refusal, dict) else None
    # A reply nested deeper than the interpreter's recursion limit (about a
    # thousand brackets fit in one) is no refusal either.
    except (ValueError, KeyError, TypeError, AttributeError, RecursionError):
        return None
    # JSON true is no code, though Python counts a bool as an int.
    if not isinstance(code, int) or isinstance(code, bool):
        return None
    words = _REFUSALS.get(code)
    reason = f"refused by the host service: {words} (code {code})" if words else (
        f"refused by the host service with code {code}")
    return HostRefusedError(reason, code)


def _host_failure(request: str, began: float) -> HostError:
    """Why a host question failed: the library itself says only -1.

    Looked for only in what is left of the fact's bound, counted from began.
    """
    problem = _path_problem(HOST_SOCKET_PATH)
    if problem:
        return HostUnreachableError(problem)
    # The library's call ran out of time: its bound for the whole exchange
    # (a host that kept sending, too slowly), or its wait for one step.
    waited = time.monotonic() - began
    if waited >= _LIBRARY_BOUND_S - 0.1:
        return HostTimeoutError(f"the host service gave no whole answer within {_LIBRARY_BOUND_S:g} s")
    if waited >= _LIBRARY_WAIT_S - 0.1:
        return HostTimeoutError(f"the host service gave no answer within {_LIBRARY_WAIT_S:g} s")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        probe.setblocking(False)
        code = probe.connect_ex(HOST_SOCKET_PATH)
    if code in (errno.EACCES, errno.EPERM):
        return HostUnreachableError(f"permission denied on the socket {HOST_SOCKET_PATH}", code)
    if code == errno.ECONNREFUSED:
        return HostUnreachableError(f"nothing listens at {HOST_SOCKET_PATH} (connection refused)", code)
    if code == errno.EAGAIN:
        return HostTimeoutError("the host service does not take connections (its queue is full)")
    deadline = began + _FACT_BOUND_S
    if deadline - time.monotonic() < 0.1:
        return HostError("no usable answer from the host service (no time was left to find out why)")
    # Asked once more, on a connection of the module's own, to see the refusal.
    try:
        reply = _exchange(request, deadline)
    except TimeoutError:
        return HostTimeoutError(f"the host service gave no answer within {_FACT_BOUND_S:g} s")
    except _Closed as closed:
        return HostError(str(closed))
    except (BrokenPipeError, ConnectionResetError):
        return HostError("the host service closed the connection without an answer")
    except OSError as error:
        return HostUnreachableError(f"cannot reach {HOST_SOCKET_PATH}: {error.strerror}", error.errno)
    return _refusal(reply) or HostError("the host service's answer is not usable (see the system log)")


def _guest_failure(source: Optional[str]) -> GuestError:
    lib = library()
    code = lib.KESTLErrGet()
    file = _text(lib.KESTLErrorGetFile() or b"")
    line = lib.KESTLErrorGetLine()
    kind, words = _GUEST_ERRORS.get(code, (GuestError, "failed"))
    # Which file could not be opened or read is the first thing to look at.
    if source and kind in (OpenFailedError, ReadFailedError):
        words = f"{words}: {source}"
    return kind(words, code, file, line)


def _guest_call(call, source: Optional[str] = None):
    """None when call() succeeds, else the GuestError of the error record; source is the file it reads."""
    with _record_lock:
        library().KESTLErrSetEx(0, b"", 0)
        if call() == 0:
            return None
        return _guest_failure(source)


def host_serial_bytes() -> bytes:
    """The host's serial number as the host service sent it.

    Raises :class:`HostError` (or a subclass) when there is no usable answer.
    """
    buffer = ctypes.create_string_buffer(_HOST_SERIAL_SIZE)
    began = time.monotonic()
    if library().VEXOPEXAGetHostSerial(buffer, _HOST_SERIAL_SIZE) != 0:
        raise _host_failure(_SERIAL_REQUEST, began)
    return buffer.value


def host_serial() -> str:
    """The host's serial number; bytes that are not UTF-8 are kept as surrogate escapes."""
    return _text(host_serial_bytes())


def host_version() -> HostVersion:
    """The host's version. Raises :class:`HostError` (or a subclass)."""
    info = HostVersionInfo()
    began = time.monotonic()
    if library().VEXOPEXAGetHostVersion(ctypes.byref(info)) != 0:
        raise _host_failure(_VERSION_REQUEST, began)
    return HostVersion(info.nMajor, info.nMinor, info.nBuildNumber, info.nSmallfixNumber)


def host_hibernating() -> bool:
    """Whether the host hibernates. Raises :class:`HostError` (or a subclass)."""
    state = ctypes.c_int32(0)
    began = time.monotonic()
    if library().VEXOPEXAIsHostHibernation(ctypes.byref(state)) != 0:
        raise _host_failure(_HIBERNATION_REQUEST, began)
    return state.value != 0


def guest_serial_bytes() -> bytes:
    """This guest's serial number from its serial file, as bytes.

    Raises :class:`OpenFailedError` when the file cannot be opened,
    :class:`ReadFailedError`, or :class:`BadParameterError` when it does not fit.
    """
    buffer = ctypes.create_string_buffer(_GUEST_SERIAL_SIZE)
    failure = _guest_call(lambda: library().VEXOPEXAGetSerialNumber(buffer, _GUEST_SERIAL_SIZE), SERIAL_PATH)
    if failure:
        raise failure
    return buffer.value


def guest_serial() -> str:
    """This guest's serial number; see :func:`guest_serial_bytes`."""
    return _text(guest_serial_bytes())


def guest_uptime() -> int:
    """Whole seconds since this guest's process 1 started. Raises :class:`GuestError`."""
    uptime = ctypes.c_int32(-1)
    failure = _guest_call(lambda: library().VEXOPEXAGetUptime(ctypes.byref(uptime)), _INIT_STAT_PATH)
    if failure:
        raise failure
    return uptime.value


def is_privileged() -> bool:
    """Whether this guest runs privileged."""
    return library().VEXOPEXAIsPrivilegedMode() == 1


def is_docker() -> bool:
    """Whether this guest is a docker container."""
    return library().VEXOIsDockerQOR() == 1


def set_hostname(name: str) -> None:
    """Hands name to the library's hostname setter (which checks it and changes nothing).

    Raises :class:`BadParameterError` when the library refuses it.
    """
    encoded = name.encode("utf-8", errors="surrogateescape")
    failure = _guest_call(lambda: library().VEXOPEXASetHostname(encoded))
    if failure:
        raise failure


def socket_connect_by_path(path: str) -> int:
    """A descriptor connected to the Unix stream socket at path; the caller closes it (``os.close``)."""
    fd = ctypes.c_int(-1)
    encoded = _c_text(path.encode("utf-8", errors="surrogateescape"), "socket path")
    # A path the library refuses before any system call sets no errno: the
    # one of an earlier failure must not be carried instead.
    ctypes.set_errno(0)
    if library().SocketConnectByPath(encoded, ctypes.byref(fd)) != 0:
        code = ctypes.get_errno() or None
        # After a failed connect the library leaves the socket to its caller.
        if fd.value >= 0:
            os.close(fd.value)
        if code is None and len(encoded) >= _SOCKET_PATH_ROOM:
            raise HostUnreachableError(
                f"the path is {len(encoded)} bytes, longer than a Unix socket's {_SOCKET_PATH_ROOM - 1}: {path}")
        because = f": {os.strerror(code)}" if code else ""
        if not encoded:
            # Nothing to look at: the words are the connect's, as errno is.
            raise HostUnreachableError(f"cannot connect to an empty socket path{because}", code)
        raise HostUnreachableError(_path_problem(path) or f"cannot connect to {path}{because}", code)
    return fd.value


def write_data_to_socket(fd: int, data: bytes) -> None:
    """Sends data (a text without NUL) as one frame: native length header, the bytes and a NUL."""
    if library().WriteDataToSocket(fd, _c_text(data, "text")) != 0:
        raise HostError("writing the frame failed (see the system log)")


def read_data_from_socket(fd: int, size: int = _REPLY_SIZE) -> bytes:
    """Reads one reply frame's payload into a buffer of size bytes (room for its NUL included)."""
    buffer = ctypes.create_string_buffer(size)
    if library().ReadDataFromSocket(fd, buffer, size) < 0:
        raise HostError("reading the frame failed (see the system log)")
    return buffer.value


def send_data_to_host(request: str | bytes, size: int = _REPLY_SIZE) -> bytes:
    """Puts one request text to the host service on a connection of its own; its reply payload."""
    data = _c_text(request.encode("utf-8") if isinstance(request, str) else request, "request")
    buffer = ctypes.create_string_buffer(size)
    if library().SendDataToHost(data, buffer, size) != 0:
        raise HostError("no usable answer from the host service (see the system log)")
    return buffer.value
