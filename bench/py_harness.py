"""The harness a test author might write instead of the driver: run pm with a timeout in a
session of its own, capture its joined output, judge its lines, print a verdict.
    python3 py_harness.py PM_ARG...
"""
import subprocess
import sys


def judge(args, output, status, finished):
    success = failure = False
    for raw in output.replace(b"\r", b"\n").split(b"\n"):
        line = raw.lstrip(b" \t")
        truncated = len(line) > 128
        line = line[:128].rstrip(b" \t")
        success |= not truncated and line == b"Success"
        failure |= line == b"Failure" or line.startswith((b"Failure [", b"Error:"))
    ok = finished and status == 0
    if ok and args and args[0] in ("install", "uninstall"):
        ok = success and not failure
    return ok


def main():
    args = sys.argv[1:]
    command = ["/system/bin/sh", "/system/bin/pm", *args]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60, start_new_session=True,
                              check=False)
        output, status, finished = done.stdout, done.returncode, True
    except subprocess.TimeoutExpired as expired:
        output, status, finished = expired.output or b"", None, False
    ok = judge(args, output, status, finished)
    text = output[:2048].decode("latin-1").rstrip(" \t\r\n")
    print("PM_OUTPUT_BEGIN\n%s\nPM_OUTPUT_END" % text)
    print('PM_RESULT {"ok":%d,"finished":%d}' % (ok, finished))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
