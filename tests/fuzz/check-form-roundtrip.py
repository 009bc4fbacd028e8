#!/usr/bin/env python3
"""Parses the forms of the form fuzzer's corpus back with Python's own MIME
parser and compares them with the parts that were given:

    check-form-roundtrip.py FORM-WIRE CORPUS-FILE-OR-DIRECTORY...

FORM-WIRE (built with the fuzzers) turns each input into the form libcurl
serializes and the parts the form took (see FormWire.cpp). For every input:

- a part was refused exactly when its name or its value (path) was empty;
- the wire is a multipart/form-data message whose parts are exactly the
  taken ones, in order, without defects;
- each part has one Content-Disposition header, form-data with the name and,
  for a file part, the file name (what follows the path's last slash or
  backslash), and nothing else; a file part may have a Content-Type, a value
  part has no other header; a form that took no part has no body;
- names and file names read as given under the HTML form encoding's escaping,
  which libcurl applies (" CR LF become %22 %0D %0A; nothing else changes), so
  no name can end the header line or the parameter;
- a value part's bytes are the value; a file part's are empty (curl_formget
  reads no file).

Python's RFC 2045 reading of the parameters (email's get_param) takes a
backslash as an escape, which the form encoding does not; names on the wire
with a backslash are compared with the form encoding's reading only, and
counted. Parameters with bytes outside ASCII are compared as read from the
raw header line (email gives them back decoded as "unknown-8bit").
"""

import email.parser
import email.policy
import json
import re
import subprocess
import sys

DISPOSITION = re.compile(rb'form-data; name="([^"]*)"(?:; filename="([^"]*)")?\Z')


def form_escaped(text):
    return text.replace(b'"', b"%22").replace(b"\r", b"%0D").replace(b"\n", b"%0A")


def file_name(path):
    return re.split(rb"[/\\]", path)[-1]


def raw(value):
    """A header value or parameter as the bytes that arrived."""
    return value.encode("ascii", "surrogateescape")


def check(record, counts):
    problems = []
    parts = [dict(p, name=bytes.fromhex(p["name"]), payload=bytes.fromhex(p["payload"])) for p in record["parts"]]
    for i, p in enumerate(parts):
        if p["accepted"] != (bool(p["name"]) and bool(p["payload"])):
            problems.append(f"part {i} {'taken' if p['accepted'] else 'refused'} against the rule")
    taken = [p for p in parts if p["accepted"]]

    message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(bytes.fromhex(record["wire"]))
    if message.get_content_type() != "multipart/form-data":
        return problems + [f"content type {message.get_content_type()}"]
    if not taken:
        # libcurl writes a form without parts with no boundary and no body.
        if message.get_payload() or message.get_boundary() is not None:
            problems.append("parts in a form that took none")
        return problems
    if message.defects:
        problems.append(f"defects {message.defects}")
    received = message.get_payload() or []
    if len(received) != len(taken):
        return problems + [f"{len(received)} parts received, {len(taken)} taken"]

    for i, (part, given) in enumerate(zip(received, taken)):
        counts["parts"] += 1
        where = f"part {i}"
        names = [k.lower() for k in part.keys()]
        # libcurl names a file part's type for most file names (from the extension).
        allowed = [["content-disposition"], ["content-disposition", "content-type"]] if given["file"] else \
            [["content-disposition"]]
        if names not in allowed:
            problems.append(f"{where}: headers {part.items()!r}")
            continue
        if part.defects:
            problems.append(f"{where}: defects {part.defects}")
        disposition = raw(dict((k.lower(), v) for k, v in part.raw_items())["content-disposition"])
        match = DISPOSITION.match(disposition)
        if match is None:
            problems.append(f"{where}: Content-Disposition {disposition!r}")
            continue
        name, filename = match.group(1), match.group(2)
        if name != form_escaped(given["name"]):
            problems.append(f"{where}: name {name!r} for {given['name']!r}")
        expected_filename = form_escaped(file_name(given["payload"])) if given["file"] else None
        if filename != expected_filename:
            problems.append(f"{where}: file name {filename!r}, expected {expected_filename!r}")
        if b"\\" in disposition:
            counts["backslash"] += 1
        elif disposition.isascii():
            rfc_name = part.get_param("name", header="content-disposition")
            if raw(rfc_name) != name:
                problems.append(f"{where}: email reads the name as {rfc_name!r}")
            # get_param, not get_filename, which strips white space.
            rfc_filename = part.get_param("filename", header="content-disposition")
            if given["file"] and raw(rfc_filename) != filename:
                problems.append(f"{where}: email reads the file name as {rfc_filename!r}")
        body = part.get_payload(decode=True)
        expected_body = b"" if given["file"] else given["payload"]
        if body != expected_body:
            problems.append(f"{where}: {len(body)} bytes {body[:40]!r}..., expected {expected_body[:40]!r}...")
    return problems


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    run = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, check=False)
    if run.returncode != 0:
        sys.exit(f"{sys.argv[1]} failed with {run.returncode}")
    counts = {"inputs": 0, "parts": 0, "backslash": 0}
    failed = 0
    for line in run.stdout.splitlines():
        record = json.loads(line)
        counts["inputs"] += 1
        problems = check(record, counts)
        if problems:
            failed += 1
            if failed <= 20:
                print(f"{record['input']}:")
                for problem in problems:
                    print(f"    {problem}")
    print(f"{counts['inputs']} inputs, {counts['parts']} parts parsed back; "
          f"{counts['backslash']} with a backslash in Content-Disposition (form encoding's reading only); "
          f"{failed} inputs differ")
    if counts["inputs"] == 0:
        sys.exit("no inputs")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
