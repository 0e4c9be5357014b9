"""A burst of simultaneous `status --json` over serkad's control socket while SNMP GETs of
sysUpTime.0 (an answer the agent never holds) go back to back: the end-to-end tests' measure of
what status costs the daemon's loop. Also the daemon's RSS."""
import json
import socket
import threading
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sys_uptime_get(community, request_id):
    """An SNMPv2c GET of sysUpTime.0."""
    tlv = lambda t, b: bytes([t, len(b)]) + b  # noqa: E731
    varbind = tlv(0x30, tlv(0x30, tlv(6, bytes([0x2B, 6, 1, 2, 1, 1, 3, 0])) + b"\x05\x00"))
    pdu = tlv(0xA0, tlv(2, bytes([request_id % 100])) + tlv(2, b"\x00") + tlv(2, b"\x00") +
              varbind)
    return tlv(0x30, tlv(2, b"\x01") + tlv(4, community.encode()) + pdu)


def status_once(control):
    """One `status --json`: (seconds, answer bytes, the status object or None, error or None)."""
    t = time.monotonic()
    got = b""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(control)
            s.sendall(b'{"args": ["status", "--json"]}\n')
            while True:
                part = s.recv(65536)
                if not part:
                    break
                got += part
        answer = json.loads(got)
        status = json.loads(answer["text"]) if answer["ok"] else None
        if status is None or "agent_statistics" not in status:
            return time.monotonic() - t, len(got), None, "answer %r" % got[:200]
        return time.monotonic() - t, len(got), status, None
    except (OSError, ValueError) as e:
        return time.monotonic() - t, len(got), None, str(e)


def burst(control, port, community, size=16, rounds=1, pause=0.0):
    """`rounds` bursts of `size` simultaneous `status --json`, GETs running throughout.
    {"answers": [[seconds, bytes, counters]], "gets": [seconds], "errors": [text]}."""
    answers, gets, errors, done = [], [], [], threading.Event()

    def one():
        seconds, size_, status, error = status_once(control)
        answers.append([seconds, size_, status["counters"] if status else None])
        if error:
            errors.append(error)

    def get_loop():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5.0)
            n = 0
            while not done.is_set():
                n += 1
                t = time.monotonic()
                s.sendto(sys_uptime_get(community, n), ("127.0.0.1", port))
                try:
                    s.recv(1500)
                    gets.append(time.monotonic() - t)
                except socket.timeout:
                    errors.append("an SNMP GET went unanswered for 5 s")
                done.wait(0.005)

    getter = threading.Thread(target=get_loop)
    getter.start()
    try:
        for _ in range(rounds):
            threads = [threading.Thread(target=one) for _ in range(size)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            time.sleep(pause)
    finally:
        done.set()
        getter.join()
    return {"answers": answers, "gets": gets, "errors": errors}
