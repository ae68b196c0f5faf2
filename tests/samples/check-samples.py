#!/usr/bin/python3
"""The sample set: the same paragraphs in many languages, written with iconv in
each encoding the language is written in, as HTML pages without a declaration,
with <meta charset> and with <meta http-equiv>. Each page goes through
amperize-cli as a file and as a filter. It checks that no page is damaged (the
text read back in the page's real encoding, entities unescaped, is the text
written), that no Western page is refused, and that the filter and the file
mode agree; then prints the confusion table.

Usage: check-samples.py AMPERIZE_CLI
"""
import collections
import html
import os
import subprocess
import sys
import tempfile
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
WESTERN = {"french", "german", "spanish", "portuguese", "italian", "dutch", "danish", "swedish", "norwegian",
           "finnish", "icelandic"}
WESTERN_ENCODINGS = {"WINDOWS-1252", "ISO-8859-1", "ISO-8859-15"}
# iconv names whose lower case is no WHATWG label.
LABELS = {"MAC-CYRILLIC": "x-mac-cyrillic", "CP866": "ibm866"}


def iconv(data, source, target):
    return subprocess.run(["iconv", "-f", source, "-t", target], input=data, capture_output=True, check=True).stdout


def run(cli, args, stdin=None):
    return subprocess.run([cli] + args, input=stdin, capture_output=True)


def main():
    cli = sys.argv[1]
    rows = collections.OrderedDict()
    failures = []
    pages = 0
    with tempfile.TemporaryDirectory() as work:
        for line in open(os.path.join(HERE, "texts.tsv"), encoding="utf-8"):
            if line.startswith("#") or not line.strip():
                continue
            language, encodings, text = line.rstrip("\n").split("\t")
            for encoding in encodings.split():
                label = LABELS.get(encoding, encoding.lower())
                heads = {
                    "undeclared": "<html><head><title>t</title></head>",
                    "meta charset": '<html><head><meta charset="%s"></head>' % label,
                    "http-equiv": '<html><head><meta http-equiv="Content-Type" content="text/html; charset=%s">'
                                  "</head>" % label,
                }
                for how, head in heads.items():
                    source = "%s<body>\n<p>%s</p>\n</body></html>\n" % (head, text)
                    try:
                        page = iconv(source.encode("utf-8"), "UTF-8", encoding)
                    except subprocess.CalledProcessError:
                        continue
                    pages += 1
                    path = os.path.join(work, "page.htm")
                    with open(path, "wb") as f:
                        f.write(page)
                    file_run = run(cli, ["--no-backup", "-q", path])
                    with open(path, "rb") as f:
                        after = f.read()
                    filter_run = run(cli, [], stdin=page)
                    name = "%s %s (%s)" % (language, encoding, how)
                    if file_run.returncode == 0:
                        outcome = "converted"
                        if filter_run.returncode != 0 or filter_run.stdout != after:
                            failures.append(name + ": the filter and the file mode disagree")
                        before = iconv(page, encoding, "UTF-8").decode("utf-8")
                        back = html.unescape(iconv(after, encoding, "UTF-8").decode("utf-8")).replace("\r\n", "\n")
                        # Windows-1258 writes some letters as a base and a combining mark,
                        # which an entity for the base keeps apart: the same text in NFC.
                        if unicodedata.normalize("NFC", back) != unicodedata.normalize("NFC", before):
                            failures.append(name + ": damaged")
                    else:
                        outcome = "refused"
                        if after != page:
                            failures.append(name + ": refused but changed")
                        if filter_run.returncode == 0 or filter_run.stdout:
                            failures.append(name + ": the filter converted what the file mode refused")
                        if language in WESTERN and encoding in WESTERN_ENCODINGS:
                            failures.append(name + ": a Western page refused: " + file_run.stderr.decode())
                    key = (encoding, "declared" if how != "undeclared" else "undeclared")
                    rows.setdefault(key, collections.Counter())[outcome] += 1

    print("%-16s %-11s %9s %8s" % ("encoding", "page", "converted", "refused"))
    for (encoding, how), counts in sorted(rows.items()):
        print("%-16s %-11s %9d %8d" % (encoding, how, counts["converted"], counts["refused"]))
    print("%d pages in %d encodings" % (pages, len({e for e, _ in rows})))
    for failure in failures:
        print("FAILED: " + failure)
    print("%d passed, %d failed" % (pages - len(set(f.split(":")[0] for f in failures)),
                                    len(set(f.split(":")[0] for f in failures))))
    return 1 if failures else 0


sys.exit(main())
