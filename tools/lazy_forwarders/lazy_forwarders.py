#!/usr/bin/env python3
"""Prints forwarder lines (lazy_library.h) for C functions of a library that
the program opens on first use instead of linking, read from the library's
own headers (variadic functions excepted: their forwarders are written by
hand):

    tools/lazy_forwarders/lazy_forwarders.py ffmpeg av_frame_alloc sws_scale ...
    tools/lazy_forwarders/lazy_forwarders.py curl curl_easy_init ...
    tools/lazy_forwarders/lazy_forwarders.py zip --all

Each line names its macro after the header folder the declaration is in
(ZAV_AVCODEC, ZAV_AVUTIL, ..., ZAV_CURL), or after the library where its
headers are listed one by one (ZAV_ZIP, ZAV_CRYPTO, ZAV_ICU, ...), so the
forwarder asks the right library. A name whose declaration is not found is
printed as a comment. --all prints every function the library's headers
declare, but for deprecated ones.
When a build leaves a library function undefined, the linker's list of
missing names is what this script takes."""
import os
import re
import sys

INCLUDE = "/usr/include/x86_64-linux-gnu"
FOLDERS = {
    "ffmpeg": ["libavcodec", "libavformat", "libavutil", "libswscale", "libswresample"],
    "curl": ["curl"],
}
# Libraries whose headers are named one by one: library -> (macro, headers).
FILES = {
    "zip": ("ZIP", ["/usr/include/zip.h"]),
    "crypto": ("CRYPTO", [f"/usr/include/openssl/{name}.h" for name in ("evp", "rand", "hmac", "crypto", "sha")]),
    "argon2": ("ARGON2", ["/usr/include/argon2.h"]),
    "freexl": ("FREEXL", ["/usr/include/freexl.h"]),
    "expat": ("EXPAT", ["/usr/include/expat.h"]),
    "sodium": ("SODIUM", [f"/usr/include/sodium/{name}.h" for name in
                          ("core", "utils", "randombytes", "crypto_sign", "crypto_secretbox")]),
    "sqlite": ("SQLITE", ["/usr/include/sqlite3.h"]),
    "icu": ("ICU", [f"/usr/include/unicode/{name}.h" for name in ("uchar", "ustring", "ucnv", "ucnv_err", "unorm2", "utf8", "utf16")]),
}
TYPE_WORDS = {"char", "short", "int", "long", "unsigned", "signed", "float", "double", "void", "size_t"}
QUALIFIERS = (r"\b(attribute_deprecated|av_warn_unused_result|av_const|av_pure|CURL_EXTERN|ZIP_EXTERN|U_CAPI|U_EXPORT2"
              r"|U_STABLE|U_DRAFT|U_DEPRECATED|U_INTERNAL|__owur|ARGON2_PUBLIC|FREEXL_DECLARE|SODIUM_EXPORT\w*|SQLITE_API|SQLITE_DEPRECATED|SQLITE_EXPERIMENTAL|extern)\b")


def clean(text):
    """The text without comments, nullability annotations (libzip's) and the
    blocks of other platforms and of deprecated names."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"\b_N(?:onnull|ullable)\b", "", text)
    text = re.sub(r"\bXMLPARSEAPI\(([^()]*)\)", r"\1", text)  # expat's declaration macro
    text = re.sub(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)", "", text)  # libsodium's attributes
    return re.sub(r"#ifn?def (?:_WIN32|ZIP_DISABLE_DEPRECATED)\b.*?#endif", "", text, flags=re.S)


def headers(library):
    found = {}
    if library in FILES:
        macro, paths = FILES[library]
        for path in paths:
            with open(path, errors="replace") as f:
                found[macro] = found.get(macro, "") + clean(f.read()) + "\n"
        return found
    for folder in FOLDERS[library]:
        for name in sorted(os.listdir(os.path.join(INCLUDE, folder))):
            if name.endswith(".h"):
                with open(os.path.join(INCLUDE, folder, name), errors="replace") as f:
                    text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
                found[folder] = found.get(folder, "") + re.sub(r"//[^\n]*", "", text) + "\n"
    return found


def split_parameters(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        depth += ch in "(["
        depth -= ch in ")]"
        current += ch
    return parts + [current]


def forwarder(folder, text, name):
    pattern = (r"(?:^|[;}\n])\s*((?:[A-Za-z_][\w ]*?[\s*]+)+)" + name +
               r"\s*\(([^;{]*?)\)\s*(?:[A-Za-z_]\w*(?:\([^()]*\))?\s*)*;")
    match = re.search(pattern, text)
    if match is None:
        return None
    result = " ".join(re.sub(QUALIFIERS, "", match.group(1)).split())
    parameters = " ".join(match.group(2).split())
    if parameters.endswith("..."):
        return f"// {name}: takes a variable argument list; write its forwarder by hand"
    if parameters in ("", "void"):
        parameters, arguments = "void", ""
    else:
        names, named = [], []
        for index, parameter in enumerate(split_parameters(parameters)):
            parameter = parameter.strip()
            if re.search(r"\(\s*\*\s*\)", parameter):  # an unnamed function pointer gets a name
                parameter = re.sub(r"\(\s*\*\s*\)", f"(*argument{index})", parameter, count=1)
            pointer = re.search(r"\(\s*\*\s*([A-Za-z_]\w*)\s*\)", parameter)
            if pointer:  # a function pointer: its name is inside "(*name)"
                names.append(pointer.group(1))
                named.append(parameter)
                continue
            words = re.findall(r"[A-Za-z_]\w*", re.sub(r"\[[^\]]*\]", "", parameter))
            if len(words) < 2 or parameter.endswith("*") or words[-1] in TYPE_WORDS:
                # An unnamed parameter gets a name of its own.
                names.append(f"argument{index}")
                named.append(f"{parameter} argument{index}")
            else:
                names.append(words[-1])
                named.append(parameter)
        parameters, arguments = ", ".join(named), ", ".join(names)
    macro = "ZAV_" + folder.upper().removeprefix("LIB")
    return f"{macro}({result}, {name}, ({parameters}), ({arguments}))"


DEPRECATED = r"\b(ZIP_DEPRECATED|OSSL_DEPRECATED\w*|U_DEPRECATED|attribute_deprecated)\b"


def declared(texts):
    """Every function name a declaration in the headers introduces, but for
    deprecated ones."""
    names = []
    for text in texts.values():
        for statement in re.split(r"[;{}]", re.sub(r"#[^\n]*", "", text)):
            match = re.search(r"\b([A-Za-z_]\w*)\s*\(", statement)
            if match is None or re.search(DEPRECATED, statement) or "typedef" in statement:
                continue
            if re.match(r"\s*(?:[A-Za-z_][\w ]*?[\s*]+)+$", statement[:match.start(1)]):
                names.append(match.group(1))
    return list(dict.fromkeys(names))


def main():
    library, names = sys.argv[1], sys.argv[2:]
    texts = headers(library)
    if names == ["--all"]:
        names = declared(texts)
    for name in names:
        line = None
        for folder, text in texts.items():
            line = forwarder(folder, text, name)
            if line:
                break
        print(line or f"// {name}: no declaration found")


if __name__ == "__main__":
    main()
