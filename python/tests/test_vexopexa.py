"""The Python module against the real library and a real pexa-hostd.

Runs inside the test sandbox (the CTest test python.module starts pytest
there), so the fixed paths under /usr/vexo and /tmp are the test's own.
"""

import ctypes
import json
import os
import socket
import subprocess
import sys
import time

import pytest

SERIAL_FILE = "/usr/vexo/etc/vexopexa/serial"
HIBERNATION_FLAG = "/tmp/vexopexa-test-hibernating"


def _in_sandbox() -> bool:
    # The sandbox lays a tmpfs of its own over /usr/vexo.
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == "/usr/vexo" for line in mounts)


if not _in_sandbox():
    pytest.skip("needs the test sandbox (run through ctest: python.module)", allow_module_level=True)

import vexopexa  # noqa: E402  (after the skip: outside the sandbox it need not load)

SOCKET = vexopexa.HOST_SOCKET_PATH


def _clean():
    for path in (SOCKET, SERIAL_FILE, HIBERNATION_FLAG, "/usr/vexo/pexa/dead.sock"):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


@pytest.fixture(autouse=True)
def clean_paths():
    _clean()
    yield
    _clean()


class Hostd:
    """pexa-hostd as a child, waited for until it says READY."""

    def __init__(self, *arguments: str) -> None:
        # Its own empty configuration and the library's socket path, so that
        # neither the machine's configuration nor the service's default
        # socket comes into it.
        config = "/tmp/vexopexa-test-config.json"
        with open(config, "w") as empty:
            empty.write("{}")
        os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
        read, write = os.pipe()
        self.process = subprocess.Popen(
            [os.environ["VEXOPEXA_HOSTD"], "--config", config, "--socket", SOCKET, "--ready-fd", str(write), *arguments],
            pass_fds=(write,),
        )
        os.close(write)
        with os.fdopen(read) as ready:
            line = ready.readline()
        assert line.startswith("READY"), f"pexa-hostd did not start: {line!r}"

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def hostd_args():
    return ["--serial", "PY-HOST-42", "--host-version", "4.2.1234.7", "--hibernation-file", HIBERNATION_FLAG]


@pytest.fixture
def hostd(hostd_args):
    daemon = Hostd(*hostd_args)
    yield daemon
    daemon.stop()


def test_version_record_matches_the_library():
    # Four 32-bit integers in this order, as the library's header lays them out.
    record = vexopexa.HostVersionInfo
    assert ctypes.sizeof(record) == 16
    assert [name for name, _ in record._fields_] == ["nMajor", "nMinor", "nBuildNumber", "nSmallfixNumber"]
    assert [getattr(record, name).offset for name, _ in record._fields_] == [0, 4, 8, 12]


def test_host_facts_are_typed_values(hostd):
    assert vexopexa.host_serial() == "PY-HOST-42"
    version = vexopexa.host_version()
    assert isinstance(version, vexopexa.HostVersion)
    assert version == (4, 2, 1234, 7)
    assert (version.major, version.smallfix) == (4, 7)
    assert str(version) == "4.2.1234.7"
    assert vexopexa.host_hibernating() is False
    open(HIBERNATION_FLAG, "w").close()
    assert vexopexa.host_hibernating() is True


@pytest.mark.parametrize("hostd_args", [["--serial", "S", "--withhold", "serial,version"]])
def test_withheld_facts_raise_refusals_with_the_code(hostd):
    with pytest.raises(vexopexa.HostRefusedError) as serial:
        vexopexa.host_serial()
    assert serial.value.code == 310
    assert serial.value.reason == "refused by the host service: the host withholds its serial number (code 310)"
    with pytest.raises(vexopexa.HostRefusedError) as version:
        vexopexa.host_version()
    assert version.value.code == 311
    assert vexopexa.host_hibernating() is False


def test_unreachable_host_says_why():
    with pytest.raises(vexopexa.HostUnreachableError) as missing:
        vexopexa.host_version()
    assert missing.value.reason == f"no such file: {SOCKET}"
    assert isinstance(missing.value, vexopexa.HostError)
    assert isinstance(missing.value, vexopexa.VexopexaError)

    # A socket file nobody listens on.
    dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    dead.bind(SOCKET)
    dead.close()
    with pytest.raises(vexopexa.HostUnreachableError) as refused:
        vexopexa.host_serial()
    assert refused.value.reason == f"nothing listens at {SOCKET} (connection refused)"


def test_guest_serial_and_its_error_record():
    with pytest.raises(vexopexa.OpenFailedError) as missing:
        vexopexa.guest_serial()
    assert missing.value.code == 0x0900
    assert missing.value.reason == f"open failed: {SERIAL_FILE}"
    assert missing.value.file  # the core record names the reporting source file
    assert missing.value.line > 0

    with open(SERIAL_FILE, "wb") as serial:
        serial.write(b"GUEST-\xff-7\n")
    assert vexopexa.guest_serial_bytes() == b"GUEST-\xff-7"
    # Undecodable bytes survive as surrogate escapes.
    assert vexopexa.guest_serial().encode("utf-8", "surrogateescape") == b"GUEST-\xff-7"


def test_guest_facts():
    uptime = vexopexa.guest_uptime()
    assert isinstance(uptime, int) and uptime >= 0
    assert vexopexa.is_privileged() is True
    assert vexopexa.is_docker() is False
    assert vexopexa.set_hostname("guest-1") is None


def test_low_level_exchange(hostd):
    reply = json.loads(vexopexa.send_data_to_host('{"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"}'))
    assert reply == {"success": True, "data": {"serialnumber": "PY-HOST-42"}}

    fd = vexopexa.socket_connect_by_path(SOCKET)
    try:
        vexopexa.write_data_to_socket(fd, b'{"api":"PEXA.CONTAINER.SYSTEM","method":"nosuch"}')
        refusal = json.loads(vexopexa.read_data_from_socket(fd))
    finally:
        os.close(fd)
    assert refusal["success"] is False and refusal["error"]["code"] == 201

    with pytest.raises(vexopexa.HostUnreachableError):
        vexopexa.socket_connect_by_path("/usr/vexo/pexa/none.sock")


def test_module_lists_like_the_tool(hostd):
    with open(SERIAL_FILE, "w") as serial:
        serial.write("GS-1\n")
    env = dict(os.environ)
    listing = subprocess.run([sys.executable, "-m", "vexopexa"], capture_output=True, text=True, env=env)
    tool = subprocess.run([os.environ["VEXOPEXA_TOOL"]], capture_output=True, text=True)
    assert listing.returncode == tool.returncode == 0, listing.stderr
    mine = [line.split(":", 1) for line in listing.stdout.splitlines()]
    theirs = [line.split(":", 1) for line in tool.stdout.splitlines()]
    assert [label for label, _ in mine] == [label for label, _ in theirs]
    for (label, value), (_, expected) in zip(mine, theirs):
        if label != "guest uptime":  # a second may pass between the two
            assert value == expected, label

    as_json = subprocess.run([sys.executable, "-m", "vexopexa", "--json"], capture_output=True, text=True)
    report = json.loads(as_json.stdout)
    assert report["host_version"] == {"source": "host", "value": "4.2.1234.7"}
    assert report["guest_serial"] == {"source": "guest", "value": "GS-1"}


def test_module_exits_one_and_names_the_failure():
    listing = subprocess.run([sys.executable, "-m", "vexopexa"], capture_output=True, text=True)
    assert listing.returncode == 1
    assert f"host serial:      unavailable: no such file: {SOCKET}" in listing.stdout.splitlines()
    assert f"guest serial:     unavailable: open failed: {SERIAL_FILE} (code 0x0900)" in listing.stdout.splitlines()


def test_module_json_is_valid_utf8_for_a_serial_that_is_not():
    with open(SERIAL_FILE, "wb") as serial:
        serial.write(b"GS-\xff\xfe-1\n")
    as_json = subprocess.run([sys.executable, "-m", "vexopexa", "--json"], capture_output=True)
    assert as_json.returncode == 1, as_json.stderr  # no host
    report = json.loads(as_json.stdout.decode("utf-8"))
    assert report["guest_serial"] == {"source": "guest", "value": "GS-\ufffd\ufffd-1", "value_hex": "47532dfffe2d31"}
    tool = subprocess.run([os.environ["VEXOPEXA_TOOL"], "--json"], capture_output=True)
    assert json.loads(tool.stdout.decode("utf-8"))["guest_serial"] == report["guest_serial"]


def test_a_missing_library_is_a_vexopexa_error():
    script = (
        "import vexopexa\n"
        "try:\n"
        "    vexopexa.guest_uptime()\n"
        "except vexopexa.LibraryError as error:\n"
        "    print(error.reason)\n"
    )
    env = dict(os.environ, VEXOPEXA_LIBRARY="/nonexistent/libvexopexa.so.1")
    call = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert call.returncode == 0, call.stderr
    assert call.stdout.startswith("cannot load the library: /nonexistent/libvexopexa.so.1"), call.stdout
    listing = subprocess.run([sys.executable, "-m", "vexopexa"], capture_output=True, text=True, env=env)
    assert listing.returncode == 1, listing.stderr
    assert "Traceback" not in listing.stderr
    assert "guest uptime:     unavailable: cannot load the library: " in listing.stdout, listing.stdout


class FakeHost:
    """A host socket served by a thread: each connection is handed to answer(connection, request)."""

    def __init__(self, answer) -> None:
        import threading

        self.questions = 0
        self._answer = answer
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(SOCKET)
        self._server.listen(16)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        import struct
        import threading

        while True:
            try:
                connection, _ = self._server.accept()
            except OSError:
                return
            header = connection.recv(4, socket.MSG_WAITALL)
            if len(header) < 4:  # a bare connect, to see whether anyone listens
                connection.close()
                continue
            request = connection.recv(struct.unpack("=I", header)[0], socket.MSG_WAITALL)
            self.questions += 1
            threading.Thread(target=self._answer, args=(connection, request), daemon=True).start()

    def close(self) -> None:
        self._server.shutdown(socket.SHUT_RDWR)
        self._server.close()
        self._thread.join(timeout=10)


def _answering(reply: bytes):
    """a fake host's handler that answers every question with the frame of reply, then closes"""
    import struct

    def answer(connection, _request):
        with connection:
            connection.sendall(struct.pack("=I", len(reply)) + reply)

    return answer


def test_a_refusal_whose_code_is_not_a_number_has_no_code():
    # The library's question, the module's probe (a bare connect), then the
    # module's own question.
    host = FakeHost(_answering(b'{"success":false,"error":{"code":true,"message":"no"}}'))
    try:
        with pytest.raises(vexopexa.HostError) as refused:
            vexopexa.host_version()
    finally:
        host.close()
    assert host.questions == 2
    assert not isinstance(refused.value, vexopexa.HostRefusedError), refused.value.reason
    assert refused.value.reason == "the host service's answer is not usable (see the system log)"


def _run_module_with_stdout(arguments, where):
    """python3 -m vexopexa with stdout closed, on a full device or on a pipe nobody reads."""
    if where == "closed":
        return subprocess.run(
            [sys.executable, "-m", "vexopexa", *arguments], capture_output=False, stderr=subprocess.PIPE,
            text=True, preexec_fn=lambda: os.close(1),
        )
    if where == "full":
        with open("/dev/full", "w") as full:
            return subprocess.run([sys.executable, "-m", "vexopexa", *arguments], stdout=full,
                                  stderr=subprocess.PIPE, text=True)
    read, write = os.pipe()
    os.close(read)
    try:
        return subprocess.run([sys.executable, "-m", "vexopexa", *arguments], stdout=write,
                              stderr=subprocess.PIPE, text=True)
    finally:
        os.close(write)


@pytest.mark.parametrize("where, reason", [
    ("closed", "standard output is closed"), ("full", "No space left on device"), ("pipe", "Broken pipe")])
@pytest.mark.parametrize("arguments", [[], ["--json"], ["--help"]])
def test_output_that_cannot_be_written_is_one_line_and_exit_one(hostd, arguments, where, reason):
    # Every fact can be had, so only the lost output can make the exit 1.
    with open(SERIAL_FILE, "w") as serial:
        serial.write("GS-1\n")
    run = _run_module_with_stdout(arguments, where)
    assert run.returncode == 1, run.stderr
    assert run.stderr == f"vexopexa: cannot write the output: {reason}\n"


def test_help_is_plain_text():
    shown = subprocess.run([sys.executable, "-m", "vexopexa", "--help"], capture_output=True, text=True)
    assert shown.returncode == 0, shown.stderr
    assert "usage: python3 -m vexopexa" in shown.stdout
    assert "`" not in shown.stdout and "--json" in shown.stdout


def _open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_failed_connects_leave_no_descriptor_and_carry_the_error_number():
    import errno

    dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    dead.bind(SOCKET)  # a socket file nobody listens on
    dead.close()
    # The reason agrees with the error number: an empty path is the
    # connect's EINVAL, not what a look at the path would say.
    cases = [
        (SOCKET, errno.ECONNREFUSED, f"cannot connect to {SOCKET}: {os.strerror(errno.ECONNREFUSED)}"),
        ("/usr/vexo/pexa/none.sock", errno.ENOENT, "no such file: /usr/vexo/pexa/none.sock"),
        ("", errno.EINVAL, f"cannot connect to an empty socket path: {os.strerror(errno.EINVAL)}"),
    ]
    before = _open_descriptors()
    for path, number, reason in cases:
        for _ in range(50):
            with pytest.raises(vexopexa.HostUnreachableError) as failed:
                vexopexa.socket_connect_by_path(path)
            assert failed.value.errno == number, failed.value.reason
            assert failed.value.reason == reason
    # Refused by the library before any system call, after those failures:
    # no error number of theirs, and the reason is the length.
    with pytest.raises(vexopexa.HostUnreachableError) as refused:
        vexopexa.socket_connect_by_path("/usr/vexo/pexa/" + "x" * 200)
    assert refused.value.errno is None, refused.value.reason
    assert "longer than a Unix socket's 107" in refused.value.reason, refused.value.reason
    assert _open_descriptors() == before


def test_a_host_that_holds_each_question_and_closes_costs_one_bound():
    stop = __import__("threading").Event()

    def hold_then_close(connection, _request):
        # Past the module's bound for the reason once the library's question took its part.
        stop.wait(4.7)
        connection.close()

    host = FakeHost(hold_then_close)
    try:
        began = time.monotonic()
        with pytest.raises(vexopexa.HostError) as failed:
            vexopexa.host_version()
        took = time.monotonic() - began
    finally:
        stop.set()
        host.close()
    # The library's question and at most one more, ended by the bound.
    assert took < 7.5, took
    assert host.questions <= 2
    assert "not usable" not in failed.value.reason, failed.value.reason
    assert isinstance(failed.value, vexopexa.HostTimeoutError), failed.value.reason


def _silent(stop):
    # Takes the request and never answers: the library waits its 5 s once.
    return lambda connection, _request: stop.wait(30)


def _trickling(stop):
    # A byte of the answer each second: every wait of the library for one is
    # met, and its call ends at its bound for the whole exchange.
    def answer(connection, _request):
        import struct

        with connection:
            try:
                connection.sendall(struct.pack("=I", 60))
                while not stop.wait(1.0):
                    connection.sendall(b" ")
            except OSError:
                pass

    return answer


@pytest.mark.parametrize("host_answer, reason", [
    (_silent, "the host service gave no answer within 5 s"),
    (_trickling, "the host service gave no whole answer within 6 s"),
])
def test_a_host_out_of_time_raises_a_timeout_that_names_the_time(host_answer, reason):
    stop = __import__("threading").Event()
    host = FakeHost(host_answer(stop))
    try:
        began = time.monotonic()
        with pytest.raises(vexopexa.HostTimeoutError) as timeout:
            vexopexa.host_hibernating()
        assert time.monotonic() - began < 8
    finally:
        stop.set()
        host.close()
    assert timeout.value.reason == reason


def _closing_at_once(connection, _request):
    connection.close()


def _closing_after_half(connection, _request):
    import struct

    with connection:
        connection.sendall(struct.pack("=I", 60) + b"{" * 30)


@pytest.mark.parametrize("host_answer, reason", [
    (_closing_at_once, "the host service closed the connection without an answer"),
    (_closing_after_half, "the host service closed the connection after 30 of its 60 bytes"),
])
def test_a_host_that_closes_is_named_so(host_answer, reason):
    host = FakeHost(host_answer)
    try:
        with pytest.raises(vexopexa.HostError) as failed:
            vexopexa.host_serial()
    finally:
        host.close()
    assert failed.value.reason == reason


@pytest.mark.parametrize("reply", [b"[" * 1023, b'{"success":false,"error":' + b"[" * 990 + b"}"])
def test_a_reply_nested_too_deep_for_the_module_is_a_host_error(reply):
    host = FakeHost(_answering(reply))
    try:
        with pytest.raises(vexopexa.HostError) as failed:
            vexopexa.host_version()
        listing = subprocess.run([sys.executable, "-m", "vexopexa"], capture_output=True, text=True)
    finally:
        host.close()
    assert failed.value.reason == "the host service's answer is not usable (see the system log)"
    assert listing.returncode == 1, listing.stderr
    assert "Traceback" not in listing.stderr, listing.stderr
    assert "host version:     unavailable: the host service's answer is not usable" in listing.stdout, listing.stdout


def test_a_path_or_text_holding_a_nul_is_refused_not_cut(hostd):
    # The library takes each as a C text: what follows the NUL would be lost
    # and another socket, or another request, used instead.
    before = _open_descriptors()
    calls = [
        lambda: vexopexa.socket_connect_by_path(SOCKET + "\0.other"),
        lambda: vexopexa.send_data_to_host('{"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"}\0{"x":1}'),
        lambda: vexopexa.send_data_to_host(b"\0"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="NUL"):
            call()
    read, write = socket.socketpair()
    try:
        with pytest.raises(ValueError, match="NUL"):
            vexopexa.write_data_to_socket(write.fileno(), b"a\0b")
        write.setblocking(False)
        with pytest.raises(BlockingIOError):
            read.recv(16, socket.MSG_DONTWAIT)  # nothing was sent
    finally:
        read.close()
        write.close()
    assert _open_descriptors() == before
