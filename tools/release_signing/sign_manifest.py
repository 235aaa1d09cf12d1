#!/usr/bin/env python3
"""Signs a release manifest (schema "zav-release/1") for the updater.

    sign_manifest.py --key SECRET.pem --key-id corvane-release-2026 manifest.json > signed.json

The secret key is an Ed25519 private key in PEM form (as `openssl genpkey
-algorithm ed25519` writes it); it is read by OpenSSL from the file named
here and never printed, logged or copied. The signed bytes are the fixed
domain prefix (ending in one zero byte) followed by the manifest without its
`signature` member as canonical JSON: keys sorted, "," and ":", non-ASCII
characters as themselves. Only whole numbers of magnitude at most 2**53 - 1
may appear; the updater refuses anything else, so this tool does too.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile

DOMAIN = b"corvane-release-manifest/1\0"
MAX_SAFE_INTEGER = 9_007_199_254_740_991


def signable(value):
    if value is None or isinstance(value, (str, bool)):
        return True
    if isinstance(value, int):
        return -MAX_SAFE_INTEGER <= value <= MAX_SAFE_INTEGER
    if isinstance(value, list):
        return all(signable(item) for item in value)
    if isinstance(value, dict):
        return all(isinstance(key, str) and signable(item) for key, item in value.items())
    return False


def payload(manifest):
    body = {key: value for key, value in manifest.items() if key != "signature"}
    if not signable(body):
        raise ValueError("the manifest holds a value that cannot be signed (fractions and numbers past 2**53 - 1 are refused)")
    return DOMAIN + json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                               allow_nan=False).encode("utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--key", required=True, help="file holding the Ed25519 secret key (PEM)")
    parser.add_argument("--key-id", required=True, help="the key's id in the program's trusted key table")
    parser.add_argument("manifest", help="the manifest to sign (JSON)")
    arguments = parser.parse_args()
    with open(arguments.manifest, encoding="utf-8") as file:
        manifest = json.load(file)
    if not isinstance(manifest, dict) or manifest.get("schemaVersion") != "zav-release/1":
        sys.exit("sign_manifest: not a zav-release/1 manifest")
    data = payload(manifest)
    with tempfile.TemporaryDirectory() as folder:
        message = os.path.join(folder, "payload")
        with open(message, "wb") as file:
            file.write(data)
        signed = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", arguments.key, "-in", message],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    if signed.returncode != 0 or len(signed.stdout) != 64:
        sys.exit("sign_manifest: OpenSSL could not sign with the given key file")
    manifest["signature"] = {"keyId": arguments.key_id, "value": base64.b64encode(signed.stdout).decode("ascii"),
                             "algorithm": "Ed25519"}
    json.dump(manifest, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
