"""``python3 -m vexopexa``: every fact, one per line, as the guest tool lists them."""

from __future__ import annotations

import argparse
import errno
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, List, Tuple

import vexopexa


_NAMED = {"\\": "\\\\", "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r"}
_FORMATTING = {0x2028, 0x2029, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}


def terminal_safe(text: str) -> str:
    """text escaped as the guest tool shows texts: nothing in it can act on a terminal."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch in _NAMED:
            out.append(_NAMED[ch])
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif code < 0x20 or 0x7F <= code <= 0x9F or code in _FORMATTING:
            out.append("".join(f"\\x{byte:02x}" for byte in ch.encode("utf-8")))
        else:
            out.append(ch)
    return "".join(out)


def _human(seconds: int) -> str:
    days, rest = divmod(max(seconds, 0), 86400)
    clock = f"{rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}"
    return f"{days} {'day' if days == 1 else 'days'} {clock}"


def _shown(value: Any) -> str:
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


FACTS: List[Tuple[str, str, str, Callable[[], Any]]] = [
    ("host_serial", "host serial", "host", vexopexa.host_serial),
    ("host_version", "host version", "host", vexopexa.host_version),
    ("host_hibernation", "host hibernating", "host", vexopexa.host_hibernating),
    ("guest_serial", "guest serial", "guest", vexopexa.guest_serial),
    ("guest_uptime", "guest uptime", "guest", vexopexa.guest_uptime),
    ("privileged_mode", "privileged mode", "guest", vexopexa.is_privileged),
    ("docker", "docker", "guest", vexopexa.is_docker),
]


def _json_text(member: dict, key: str, text: str) -> None:
    """text as the guest tool's --json gives it: always valid UTF-8, each ill-formed
    part replaced by U+FFFD, and then the exact bytes as hex beside it."""
    raw = text.encode("utf-8", errors="surrogateescape")
    member[key] = raw.decode("utf-8", errors="replace")
    if key == "value" and member[key] != text:
        member["value_hex"] = raw.hex()


def _ask(fact: Callable[[], Any]) -> Tuple[Any, Exception | None]:
    try:
        return fact(), None
    except vexopexa.VexopexaError as error:
        return None, error


_DESCRIPTION = "Lists every fact the guest bridge library knows, one per line, as the guest tool does."


def _write(text: str) -> bool:
    """text on stdout; when it cannot be written, one line on stderr that says why."""
    try:
        if sys.stdout is None:  # descriptor 1 was closed when Python started
            raise OSError(errno.EBADF, "standard output is closed")
        sys.stdout.write(text)
        sys.stdout.flush()
        return True
    except OSError as error:
        if sys.stderr is not None:
            print(f"vexopexa: cannot write the output: {error.strerror or error}", file=sys.stderr)
        if sys.stdout is not None:
            # Python flushes stdout once more at exit; what is left goes nowhere.
            with open(os.devnull, "w") as nowhere:
                os.dup2(nowhere.fileno(), sys.stdout.fileno())
        return False


class _Parser(argparse.ArgumentParser):
    # argparse would drop a help text it cannot write and still exit 0.
    def print_help(self, file=None) -> None:
        if file is None and not _write(self.format_help()):
            raise SystemExit(1)
        if file is not None:
            super().print_help(file)


def main(argv: List[str] | None = None) -> int:
    parser = _Parser(prog="python3 -m vexopexa", description=_DESCRIPTION)
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    options = parser.parse_args(argv)
    # The host questions at once, so a silent host costs one wait, not three.
    with ThreadPoolExecutor(max_workers=len(FACTS)) as pool:
        answers = list(pool.map(lambda entry: _ask(entry[3]), FACTS))
    failed = any(error is not None for _, error in answers)
    if options.json:
        report = {}
        for (key, _, source, _), (value, error) in zip(FACTS, answers):
            member: dict = {"source": source}
            if error is not None:
                _json_text(member, "error", error.reason)
                if isinstance(error, vexopexa.GuestError) and error.code:
                    member["code"] = error.code
                if isinstance(error, vexopexa.HostRefusedError):
                    member["host_code"] = error.code
            elif isinstance(value, vexopexa.HostVersion):
                member["value"] = str(value)
            elif isinstance(value, str):
                # A serial may hold bytes that are not UTF-8 (kept as surrogate
                # escapes), which no JSON text can carry as they are.
                _json_text(member, "value", value)
            else:
                member["value"] = value
                if key == "guest_uptime":
                    member["human"] = _human(value)
            report[key] = member
        written = _write(json.dumps(report, ensure_ascii=False, separators=(",", ":")) + "\n")
        return 1 if failed or not written else 0
    width = max(len(label) for _, label, _, _ in FACTS) + 2
    lines = []
    for (key, label, _, _), (value, error) in zip(FACTS, answers):
        if error is not None:
            text = f"unavailable: {error.reason}"
            if isinstance(error, vexopexa.GuestError) and error.code:
                text += f" (code 0x{error.code:04X})"
        elif key == "guest_uptime":
            text = f"{value} seconds ({_human(value)})"
        else:
            text = _shown(value)
        lines.append(f"{label + ':':<{width}}{terminal_safe(text)}\n")
    written = _write("".join(lines))
    return 1 if failed or not written else 0


if __name__ == "__main__":
    sys.exit(main())
