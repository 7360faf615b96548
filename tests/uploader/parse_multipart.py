#!/usr/bin/env python3
"""Reads a multipart/form-data body with Python's own email parser, as a second opinion on our bytes.

Usage: parse_multipart.py CONTENT_TYPE BODY_FILE [CONTENT_TYPE BODY_FILE ...]
Prints one JSON object a line, one per body: {"defects": [...], "parts": [{"name", "filename", "content_type",
"size", "sha256", "headers": [[name, value], ...], "defects": [...]}, ...]}.
"""
import email
import email.policy
import hashlib
import json
import sys

def parse(content_type, body_file):
    with open(body_file, "rb") as f:
        body = f.read()
    message = email.message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body,
                                       policy=email.policy.HTTP)
    out = {"defects": [type(d).__name__ for d in message.defects], "parts": []}
    for part in message.iter_parts():
        disposition = part["content-disposition"]
        payload = part.get_payload(decode=True) or b""
        out["parts"].append({
            "name": disposition.params.get("name") if disposition else None,
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "size": len(payload),
            "sha256": hashlib.sha256(payload).hexdigest(),
            "headers": [[k, str(v)] for k, v in part.items()],
            "defects": [type(d).__name__ for d in part.defects],
        })
    return out


args = sys.argv[1:]
for i in range(0, len(args), 2):
    print(json.dumps(parse(args[i], args[i + 1]), ensure_ascii=False))
