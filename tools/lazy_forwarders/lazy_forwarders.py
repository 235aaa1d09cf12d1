#!/usr/bin/env python3
"""Prints forwarder lines (lazy_library.h) for C functions of a library that
the program opens on first use instead of linking, read from the library's
own headers (variadic functions excepted: their forwarders are written by
hand):

    tools/lazy_forwarders/lazy_forwarders.py ffmpeg av_frame_alloc sws_scale ...
    tools/lazy_forwarders/lazy_forwarders.py curl curl_easy_init ...

Each line names its macro after the header folder the declaration is in
(ZAV_AVCODEC, ZAV_AVUTIL, ..., ZAV_CURL), so the forwarder asks the right
library. A name whose declaration is not found is printed as a comment.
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
TYPE_WORDS = {"char", "short", "int", "long", "unsigned", "signed", "float", "double", "void", "size_t"}
QUALIFIERS = r"\b(attribute_deprecated|av_warn_unused_result|av_const|av_pure|CURL_EXTERN|extern)\b"


def headers(library):
    found = {}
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


def main():
    library, names = sys.argv[1], sys.argv[2:]
    texts = headers(library)
    for name in names:
        line = None
        for folder, text in texts.items():
            line = forwarder(folder, text, name)
            if line:
                break
        print(line or f"// {name}: no declaration found")


if __name__ == "__main__":
    main()
