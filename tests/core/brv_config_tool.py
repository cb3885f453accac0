"""Helpers of the script tests that drive the parameter store through the
test-build tool brv-config, one process per step."""

import os
import subprocess

BINARY_DIR = os.environ.get("BRV_BINARY_DIR", "build/default")
TOOL = os.path.join(BINARY_DIR, "brv-config")

# Slots whose text is a number, and slots whose buffer holds 31 characters.
INTEGER_KEYS = {"Protocol", "KeepAlive", "AccessLevel", "AccessTVX", "HQApplianceID"}
SHORT_KEYS = {"HQCertSerial", "TrayLang", "StatLang", "SaveOK", "BVAddr", "TNA", "HQA"}


def run(directory, *args, data=None, check=True):
    """Runs the tool; returns its standard output as bytes."""
    result = subprocess.run([TOOL, directory, *args], input=data, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=60, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"brv-config {args} failed ({result.returncode}): "
                             f"{result.stderr.decode(errors='replace')}")
    return result.stdout


def values(directory):
    """Every loadable setting of a fresh process, in slot order (internal form, Latin-1)."""
    out = run(directory, "values").decode("latin-1")
    pairs = []
    for line in out.split("\n"):
        if line:
            key, _, value = line.partition("=")
            pairs.append((key, value))
    return pairs


def saveable_keys(directory):
    """The keys the configuration file can hold (serial numbers excluded)."""
    return [k for k, _ in values(directory) if k not in ("Serial", "Serial2")]


def settings(keys, tag, long_length=900):
    """A value for every key, in the internal form (Latin-1 text with references)."""
    result = {}
    for i, key in enumerate(keys):
        if key in INTEGER_KEYS:
            value = str((i + sum(map(ord, tag))) % 2 + 3)  # never a default
        elif key in SHORT_KEYS:
            value = f"{tag}{i}\xe9\"="
        elif key[:5] in ("Agent", "Relay") or (key.startswith("Server") and key != "Server"):
            body = f"{key} {tag} \"q\" \\ \xe9&#8364;&#128512; "
            length = min(long_length, 1999 if key.startswith("Agent") else 999)
            value = (body * (length // len(body) + 1))[:length].rstrip()
        else:
            value = f"{key} {tag} \"q\" \\ \xe9&#8364;&#128512; #=x"
        result[key] = value
    return result


def as_lines(settings_map):
    """KEY=VALUE lines for the tool's standard input or files (Latin-1 bytes)."""
    return "".join(f"{k}={v}\n" for k, v in settings_map.items()).encode("latin-1")
