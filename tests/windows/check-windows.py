#!/usr/bin/python3
"""amperize-cli.exe under Wine, against amperize-cli on Linux: the same pages,
names and standard input must give the same bytes, the same messages (CR LF
and "\\" aside) and the same exit status; then what only Windows has: a page
another program holds open, names that differ only in case, names beyond the
ANSI code page, paths longer than 260 characters, "/" at the start of a path.

Usage: check-windows.py LINUX_CLI WINDOWS_CLI_EXE HOLD_OPEN_EXE
Wine runs with the environment given (WINEPREFIX and the like).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LINUX, WINDOWS, HOLD_OPEN = sys.argv[1:4]
failures = []

WESTERN = "<html><body>\r\n<p>Caf\xe9 cr\xe8me br\xfbl\xe9e, \xa9 2026 \x96 na\xefve\r\n<p>\x80 5, \xbd kg\n</body></html>\n"
PAGES = {
    "western.html": WESTERN.encode("latin-1"),
    "utf8.html": '<meta charset="utf-8">\n<p>Ærøskøbing, Zürich, «Ça va?» – 10 €\n<p>Ωμέγα ≠ omega\n'.encode(),
    "declared.htm": b'<meta charset="windows-1250">\n<p>\x8aKODA \xe8esk\xfd\n',
    "refused.html": "<p>Москва, Россия, привет мир, как дела\n".encode("koi8-r"),
    "plain.html": b"<p>nothing to change\r\n",
}


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


def run(program, args, stdin=None, cwd=None):
    command = ["wine", program] + args if program.endswith(".exe") else [program] + args
    return subprocess.run(command, input=stdin, capture_output=True, cwd=cwd, timeout=120)


# The system's own words for the same failure.
REASONS = {b"File not found": b"No such file or directory",
           b"The system cannot find the file specified": b"No such file or directory"}


def normal(text, folder):
    """What a message says, whichever system said it, the run's folder left out."""
    text = text.replace(b"\r\n", b"\n").replace(b"\\", b"/").replace(folder.encode(), b"DIR")
    for windows, linux in REASONS.items():
        text = text.replace(windows, linux)
    return text


def files_in(folder):
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def same_on_both(what, args_of, setup):
    """Runs the Linux and the Windows program on identical folders and compares everything."""
    results = []
    for program in (LINUX, WINDOWS):
        folder = tempfile.mkdtemp(prefix="amperize-win-")
        setup(folder)
        done = run(program, args_of(folder), cwd=folder)
        results.append((done.returncode, normal(done.stdout, folder), normal(done.stderr, folder), files_in(folder)))
        shutil.rmtree(folder)
    (lx_code, lx_out, lx_err, lx_files), (win_code, win_out, win_err, win_files) = results
    check(lx_code == win_code, f"{what}: exit status {lx_code} on Linux, {win_code} under Wine")
    check(lx_out == win_out, f"{what}: standard output differs:\n{lx_out!r}\n{win_out!r}")
    check(lx_err == win_err, f"{what}: standard error differs:\n{lx_err!r}\n{win_err!r}")
    check(lx_files == win_files, f"{what}: files differ: {sorted(lx_files)} against {sorted(win_files)}" +
          "".join(f"\n  {name}" for name in lx_files if lx_files.get(name) != win_files.get(name)))
    return results


def write_pages(folder, pages=PAGES):
    for name, data in pages.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)) or folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def identical_results():
    names = sorted(PAGES)
    same_on_both("in place, each page named", lambda d: ["-v"] + [os.path.join(d, n) for n in names], write_pages)
    same_on_both("--check", lambda d: ["--check"] + names, write_pages)
    same_on_both("-r on a folder, numbered backups", lambda d: ["-r", "-v", "--backup=numbered", "."],
                 lambda d: write_pages(d, {"site/" + n: b for n, b in PAGES.items()}))
    same_on_both("--restore", lambda d: ["-v", "--restore", "western.html"],
                 lambda d: write_pages(d, {"western.html": b"new", "western.htm_": PAGES["western.html"]}))
    same_on_both("--files-from", lambda d: ["-v", "--files-from", "list"],
                 lambda d: write_pages(d, {**PAGES, "list": "\n".join(names).encode()}))
    same_on_both("a missing page and a folder", lambda d: ["missing.html", "."], write_pages)
    # The filter: bytes in, bytes out, LF and CR LF and Ctrl+Z as they are.
    for name, data in list(PAGES.items()) + [("binary-ish", b"\x1a<p>\xe9\n\r\n\x1a")]:
        for args in ([], ["--keep-line-breaks"], ["--encoding=utf-8"]):
            lx, win = run(LINUX, args, stdin=data), run(WINDOWS, args, stdin=data)
            check((lx.returncode, lx.stdout) == (win.returncode, win.stdout),
                  f"filter {name} {args}: {lx.returncode} {lx.stdout!r} against {win.returncode} {win.stdout!r}")
            check(normal(lx.stderr, "") == normal(win.stderr, ""),
                  f"filter {name} {args}: {lx.stderr!r} against {win.stderr!r}")


def windows_only():
    folder = tempfile.mkdtemp(prefix="amperize-win-")
    western = PAGES["western.html"]
    converted = run(LINUX, [], stdin=western).stdout

    # Names beyond any ANSI code page, as arguments and found by -r.
    names = ["café.html", "Москва.htm", "東京.html"]
    write_pages(folder, {n: western for n in names})
    done = run(WINDOWS, ["-v"] + names, cwd=folder)
    check(done.returncode == 0, f"non-ASCII names: exit {done.returncode}: {done.stderr!r}")
    for n in names:
        check(f"{n}: converted".encode() in done.stdout, f"non-ASCII names: {n} not reported: {done.stdout!r}")
        check(files_in(folder).get(n) == converted, f"non-ASCII names: {n} not converted")
        check(files_in(folder).get(n[:-1] + "_") == western, f"non-ASCII names: no backup of {n}")
    done = run(WINDOWS, ["-r", "--check", "."], cwd=folder)
    check(all(f"{n}: 0 (".encode() in done.stdout for n in names), f"-r finds non-ASCII names: {done.stdout!r}")

    # A name that is not UTF-8, from a list of names: reported, not a crash.
    write_pages(folder, {"latin1-list": b"caf\xe9.html\n"})
    done = run(WINDOWS, ["--files-from", "latin1-list"], cwd=folder)
    check(done.returncode == 1 and "Cannot open file caf\ufffd.html".encode() in done.stderr,
          f"a name that is not UTF-8: {done.returncode} {done.stderr!r}")

    # Two pages whose backup names differ only in case are one backup on Windows:
    # the first page's must not be lost to the second.
    write_pages(folder, {"case.htm": western, "CASE.htx": b"<p>\xe0 second\n"})
    done = run(WINDOWS, ["case.htm", "CASE.htx"], cwd=folder)
    check(done.returncode == 1 and b"CASE.htx" in done.stderr,
          f"case-aliased backups: the second page is not refused: {done.returncode} {done.stderr!r}")
    backups = [n for n in os.listdir(folder) if n.lower() == "case.ht_"]
    check(len(backups) == 1 and files_in(folder)[backups[0]] == western,
          f"case-aliased backups: the first page's backup was lost: {backups}")
    check(files_in(folder)["CASE.htx"] == b"<p>\xe0 second\n", "case-aliased backups: the second page was changed")

    # A page with a second name (a hard link) is written back in place, so
    # both names show the new content.
    write_pages(folder, {"linked.html": western})
    os.link(os.path.join(folder, "linked.html"), os.path.join(folder, "alias.html"))
    done = run(WINDOWS, ["linked.html"], cwd=folder)
    now = files_in(folder)
    check(done.returncode == 0 and now["linked.html"] == converted and now["alias.html"] == converted and
          os.path.samefile(os.path.join(folder, "linked.html"), os.path.join(folder, "alias.html")) and
          now["linked.htm_"] == western, f"a page with two names: {done.returncode} {done.stderr!r}")

    # A path longer than 260 characters.
    deep = os.path.join(*(["a-rather-long-folder-name-" + str(i) for i in range(12)]))
    write_pages(folder, {os.path.join(deep, "page.html"): western})
    long_path = os.path.join(folder, deep, "page.html")
    check(len(long_path) > 300, "the long path is long")
    done = run(WINDOWS, [long_path], cwd=folder)
    check(done.returncode == 0 and files_in(folder).get(os.path.join(deep, "page.html")) == converted and
          files_in(folder).get(os.path.join(deep, "page.htm_")) == western,
          f"a path of {len(long_path)} characters: {done.returncode} {done.stderr!r}")

    # A path starting with "/" is a file, not a Windows-style option.
    done = run(WINDOWS, ["/no-such-page.html"], cwd=folder)
    check(b"Cannot open file /no-such-page.html" in done.stderr, f'"/" taken as an option: {done.stderr!r}')

    # A page another program holds open without letting it be replaced: said
    # so, the page and its folder as they were.
    write_pages(folder, {"held.html": western})
    holder = subprocess.Popen(["wine", HOLD_OPEN, "held.html"], cwd=folder, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    check(holder.stdout.readline().strip() == b"held", "the helper holds the page")
    before = set(os.listdir(folder))
    done = run(WINDOWS, ["held.html"], cwd=folder)
    holder.stdin.close()
    holder.wait(timeout=60)
    check(done.returncode == 1 and b"held.html" in done.stderr and b"It is open in another program" in done.stderr,
          f"a page held open: {done.returncode} {done.stderr!r}")
    check(files_in(folder)["held.html"] == western, "a page held open was changed")
    check(not [n for n in set(os.listdir(folder)) - before if n.startswith(".amperize-")],
          "a page held open left a temporary file")
    done = run(WINDOWS, ["held.html"], cwd=folder)
    check(done.returncode == 0 and files_in(folder)["held.html"] == converted, "once let go, the page converts")

    # A read-only page (Wine shows a file without write permission so): said
    # so, before anything is written, even by an administrator.
    write_pages(folder, {"readonly.html": western})
    os.chmod(os.path.join(folder, "readonly.html"), 0o444)
    before = set(os.listdir(folder))
    done = run(WINDOWS, ["readonly.html"], cwd=folder)
    check(done.returncode == 1 and b"readonly.html: It is read-only" in done.stderr,
          f"a read-only page: {done.returncode} {done.stderr!r}")
    check(files_in(folder)["readonly.html"] == western and set(os.listdir(folder)) == before,
          f"a read-only page: something was written: {set(os.listdir(folder)) - before}")

    # Ctrl+C (Wine turns SIGINT into it): the run stops between pages, says how
    # many it fixed, and leaves no page half-done and no temporary file.
    pages = {f"p{i:04}.html": b"<p>caf\xe9 %d\n" % i for i in range(2000)}
    stop = os.path.join(folder, "stop")
    os.makedirs(stop)
    write_pages(stop, pages)
    run_ = subprocess.Popen(["wine", WINDOWS] + sorted(pages), cwd=stop, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(600):
        if any(n.endswith(".htm_") for n in os.listdir(stop)):
            break
        time.sleep(0.05)
    run_.send_signal(signal.SIGINT)
    out, err = run_.communicate(timeout=120)
    now = files_in(stop)
    fixed = [n for n in pages if now[n] != pages[n]]
    check(run_.returncode == 130 and b"interrupted" in err, f"Ctrl+C: exit {run_.returncode} {err[-200:]!r}")
    check(0 < len(fixed) < len(pages) and f"{len(fixed)} of {len(pages)} file(s) fixed".encode() in out,
          f"Ctrl+C: {len(fixed)} pages changed; said {out[-200:]!r}")
    check(all(now[n] == run(LINUX, [], stdin=pages[n]).stdout and now[n[:-1] + "_"] == pages[n] for n in fixed[:20]),
          "Ctrl+C: a page changed is not converted, or has no backup")
    check(not [n for n in now if n.startswith(".amperize-")], "Ctrl+C left a temporary file")
    shutil.rmtree(folder)


identical_results()
windows_only()
if failures:
    print(f"check-windows: {len(failures)} failed")
    sys.exit(1)
print("check-windows: passed")
