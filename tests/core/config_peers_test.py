"""The configuration's files and exchange texts seen by programs nobody here
wrote: every setting flushed by one process comes back in a fresh one; the
JSON object satisfies jq, and its UTF-16 forms equal its UTF-8 form after
iconv; the registry text has its header, lines and CR LF endings and brings
every setting into a fresh appliance."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brv_config_tool as tool  # noqa: E402


def internal_to_text(value):
    """The internal form (Latin-1 with "&#N;" references) as a Python string."""
    out, i = [], 0
    while i < len(value):
        if value.startswith("&#", i):
            end = value.find(";", i)
            if end > i + 2 and value[i + 2:end].isdigit():
                out.append(chr(int(value[i + 2:end])))
                i = end + 1
                continue
        out.append(value[i])
        i += 1
    return "".join(out)


class ConfigPeersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.keys = tool.saveable_keys(self.dir)
        self.values = tool.settings(self.keys, "P", long_length=1999)
        tool.run(self.dir, "flush", "-", data=tool.as_lines(self.values))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_fresh_process_reads_what_was_flushed(self):
        got = dict(tool.values(self.dir))
        for key, value in self.values.items():
            self.assertEqual(got[key], value, key)
        with open(os.path.join(self.dir, "brv.txt"), "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        names = [line.split(b"=", 1)[0].decode() for line in lines[:-1]]
        self.assertEqual(names, self.keys, "one line per setting, in slot order")
        proxy = [line for line in lines if line.startswith(b"ProxyPass=")][0]
        self.assertTrue(proxy.startswith(b"ProxyPass=~~"))
        # The file is UTF-8: the accented letters of the longest values survive.
        agent = [line for line in lines if line.startswith(b"Agent1=")][0]
        self.assertEqual(agent.decode("utf-8")[7:], internal_to_text(self.values["Agent1"]))

    def test_json_object_with_jq_and_iconv(self):
        utf8 = tool.run(self.dir, "json-get", "2")
        parsed = subprocess.run(["jq", "-e", "."], input=utf8, stdout=subprocess.PIPE,
                                check=True, timeout=60).stdout
        obj = json.loads(parsed)
        for key, value in self.values.items():
            if key in ("HQApplianceID", "HQDNSName"):
                self.assertNotIn(key, obj)
            elif key == "ProxyPass":
                self.assertEqual(obj[key], "*" * min(32, len(internal_to_text(value))))
            else:
                self.assertEqual(obj[key], internal_to_text(value), key)
        # jq reads it as a whole object with the expected member count.
        count = subprocess.run(["jq", "-e", "length"], input=utf8, stdout=subprocess.PIPE,
                               check=True, timeout=60).stdout
        self.assertEqual(int(count), len(self.values) - 2)
        for encoding, name in (("4", "UTF-16BE"), ("3", "UTF-16LE")):
            utf16 = tool.run(self.dir, "json-get", encoding)
            converted = subprocess.run(["iconv", "-f", name, "-t", "UTF-8"], input=utf16,
                                       stdout=subprocess.PIPE, check=True, timeout=60).stdout
            self.assertEqual(converted, utf8, name)

        # The object jq writes back is taken as it is; the masked password stays.
        rewritten = subprocess.run(["jq", ".Name = \"from jq \\u00e9\""], input=utf8,
                                   stdout=subprocess.PIPE, check=True, timeout=60).stdout
        path = os.path.join(self.dir, "put.json")
        with open(path, "wb") as f:
            f.write(rewritten)
        tool.run(self.dir, "json-put", "2", path)
        got = dict(tool.values(self.dir))
        self.assertEqual(got["Name"], "from jq \xe9")
        self.assertEqual(got["ProxyPass"], self.values["ProxyPass"])
        self.assertEqual(got["Server"], self.values["Server"])

    def test_registry_text_round_trip(self):
        text = tool.run(self.dir, "reg-export")
        self.assertTrue(text.startswith(b"Windows Registry Editor Version 5.00\r\n\r\n"
                                        b"[HKEY_CURRENT_USER\\Software\\Velmora\\V8357]\r\n"))
        self.assertTrue(text.endswith(b"\r\n\r\n"))
        self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "CR LF endings only")
        lines = text.split(b"\r\n")
        setting_lines = [line for line in lines if line.startswith(b'"')]
        self.assertEqual(len(setting_lines), 128)
        self.assertIn(b'"ProxyPass"="', text)

        fresh = tempfile.mkdtemp()
        try:
            path = os.path.join(fresh, "import.reg")
            with open(path, "wb") as f:
                f.write(text)
            tool.run(fresh, "reg-import", path)
            got = dict(tool.values(fresh))
            for key, value in self.values.items():
                if key in ("HQApplianceID", "HQDNSName"):
                    continue  # never sent
                if key == "SaveOK":
                    self.assertEqual(got[key], "1")  # a new Server sets it
                    continue
                self.assertEqual(got[key], value, key)
        finally:
            shutil.rmtree(fresh)


if __name__ == "__main__":
    unittest.main()
