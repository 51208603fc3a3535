#!/usr/bin/env python3
"""Writes the client's manual page from its own flag listing.

usage: velmora-client -h 2>&1 | manpage.py VERSION DATE > velmora-client.1

The OPTIONS section is the listing the program prints for -h, so the page
cannot drift from the flags; the rest is fixed text about the package.
"""
import re
import sys

FLAG_LINE = re.compile(r"^  -(\S+)(?: (\S+))?$")
DEFAULT = re.compile(r"^(.*) \(default (.*)\)$")


def roff(text):
    """Escapes text for a roff line: backslashes, dashes, and a leading
    period or apostrophe that would make it a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def parse_listing(listing):
    lines = listing.splitlines()
    if not lines or not lines[0].startswith("Velmora v"):
        raise SystemExit("manpage: the listing does not start with the banner: %r" % listing[:200])
    flags = []
    for line in lines[1:]:
        m = FLAG_LINE.match(line)
        if m:
            flags.append({"name": m.group(1), "value": m.group(2), "help": []})
        elif line.startswith("    \t") and flags:
            flags[-1]["help"].append(line[5:])
        elif line.strip():
            raise SystemExit("manpage: unexpected line in the listing: %r" % line)
    if not flags:
        raise SystemExit("manpage: no flags in the listing")
    return flags


def page(version, date, flags):
    out = ["'\\\" -*- coding: UTF-8 -*-",
           '.TH VELMORA\\-CLIENT 1 "%s" "velmora-client %s" "User Commands"' % (date, version),
           ".SH NAME",
           "velmora\\-client \\- tunnel client that exposes a local TCP, UDP or HTTP service",
           ".SH SYNOPSIS",
           ".B velmora\\-client",
           "[\\fIflags\\fR] [[\\fIhost\\fR] \\fIport\\fR]",
           ".SH DESCRIPTION",
           ".B velmora\\-client",
           "keeps one control connection to a tunnel server, registers the local service",
           "under the protocol chosen with \\fB\\-proto\\fR, and carries the traffic the",
           "server receives for it to the local service and back. It reconnects by itself",
           "when the control connection drops and gives up, with exit status 1, after ten",
           "failed attempts in a row.",
           ".PP",
           "A lone positional argument is the local port (host \\fBlocalhost\\fR); two are",
           "host and port. Log lines go to standard error; a live dashboard is drawn on",
           "standard output when it is a terminal.",
           ".SH OPTIONS",
           "Flags take one or two dashes, and a value as \\fB\\-flag value\\fR or",
           "\\fB\\-flag=value\\fR; a boolean flag is switched off only as \\fB\\-flag=false\\fR."]
    for f in flags:
        out.append(".TP")
        head = "\\fB\\-%s\\fR" % roff(f["name"])
        if f["value"]:
            head += " \\fI%s\\fR" % roff(f["value"])
        out.append(head)
        text = " ".join(f["help"])
        m = DEFAULT.match(text)
        if m:
            text, default = m.group(1), m.group(2)
            out.append(roff(text))
            out.append(".br")
            out.append("Default: " + roff(default) + ".")
        else:
            out.append(roff(text))
    out += [".SH ENVIRONMENT",
            "Without these the client behaves exactly as its flags say.",
            ".TP",
            "\\fBVELMORA_TOKEN_FILE\\fR",
            "When \\fB\\-token\\fR is not given, the token is read from this file (its first",
            "line, surrounding white space removed). A missing or unreadable file ends",
            "start\\-up with exit status 1.",
            ".TP",
            "\\fBVELMORA_METRICS_ADDR\\fR",
            "\\fIhost\\fR:\\fIport\\fR (a loopback address, as a rule) on which the client",
            "serves \\fB/healthz\\fR, \\fB/ready\\fR and \\fB/metrics\\fR (Prometheus text format).",
            ".SH EXIT STATUS",
            "0 after \\fB\\-version\\fR, \\fB\\-h\\fR, or \\fBq\\fR or ESC in the dashboard;",
            "1 when a start\\-up check fails or the client gives up reconnecting;",
            "2 for an unknown flag or a malformed value.",
            ".SH FILES",
            ".TP",
            "\\fI/lib/systemd/system/velmora\\-client@.service\\fR",
            "Runs one tunnel per instance: \\fBvelmora\\-client@\\fR\\fIname\\fR takes its flags",
            "from \\fI/etc/velmora/name.env\\fR (\\fBTUNNEL_FLAGS=\\fR...) and its token from",
            "\\fI/etc/velmora/name.token\\fR, both readable by root only.",
            ".SH SEE ALSO",
            "\\fI/usr/share/doc/velmora\\-client/README.md.gz\\fR"]
    return "\n".join(out) + "\n"


def main():
    version, date = sys.argv[1], sys.argv[2]
    sys.stdout.write(page(version, date, parse_listing(sys.stdin.read())))


if __name__ == "__main__":
    main()
