"""Both plug-ins' editor services as the panel's configuration side reaches them: mbedit loads
each plug-in through its factory and calls the services. The default texts come out byte for
byte as the editor stores them (UTF-16LE, in buffers of exactly the reported size), the
validators and address services answer through the plug-in as they do in the unit tests, and
mbhost refuses to start a plug-in with a setting text its own validator rejects, naming the
code. Runs in a network namespace of its own (mbhost would listen on TCP if it started)."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402
import gwpeers as gp  # noqa: E402

mp.enter_netns()
ck = mp.Checks()

MBEDIT = os.path.join(mp.BINARY, "host", "mbedit")
for need in (MBEDIT, mp.MBHOST, mp.PLUGIN, gp.GWY):
    if not os.path.exists(need):
        print("FAIL: missing", need)
        sys.exit(1)

DASH = "=----,-----,------  ,-----,--,----,--,----"
EXPECTED = {
    ("gateway", "port", 1): "SIOType=1\r\nSpeed=0192\r\nLength=2\r\nParity=2\r\nStop=1\r\nFlow=1\r\n"
                            "Timeout=003\r\nRetry=002\r\nTxWait=0003\r\nDefTxVal=1\r\nMode=0\r\nVCC=0\r\n"
                            "SIOGateway=1\r\nSIOGatewayInterruptFrequency=001\r\nSIOGatewayBlockSizeMax=100",
    ("gateway", "plc", 1): "Model=08\r\nSlvAddr=001\r\nIECOdr=0\r\nDWOdr=0\r\nBitWtHR=1\r\nAdjust=0\r\n"
                           "AdjustLen=254\r\nCustomCnt=04\r\n"
                           "Custom01=0080,00000,000001  ,65536,01,2000,0F,0800\r\n"
                           "Custom02=0081,00000,100001  ,65536,02,2000,--,----\r\n"
                           "Custom03=0001,00000,300001  ,65536,04,0125,--,----\r\n"
                           "Custom04=0000,00000,400001  ,65536,03,0125,10,0100\r\n"
                           + "\r\n".join("Custom%02d%s" % (n, DASH) for n in range(5, 21)),
    ("slave", "port", 1): "SIOType=1\r\nSpeed=0192\r\nLength=2\r\nFlow=1\r\nParity=2\r\nStop=1\r\n"
                          "TxWait=000\r\nDefTxVal=1\r\nVCC=0\r\nSlvAddr=001",
    ("slave", "port", 3): "LANType=2\r\nMyPort=00502\r\nTxWait=000\r\nMaxTcpSockets=16\r\nSlvAddr=255",
    ("slave", "plc", 1): "Model=08\r\nBitWtHR=1\r\nIECOdr=0\r\nDWOdr=0\r\n1To1Connect=0\r\nEthernetAndSIO=0",
    ("slave", "plc", 3): "Model=08\r\nBitWtHR=1\r\nIECOdr=0\r\nDWOdr=0\r\n1To1Connect=0\r\nEthernetAndSIO=0",
}
SIZES = {("gateway", "port", 1): 396, ("slave", "port", 1): 204, ("slave", "port", 3): 134,
         ("gateway", "plc", 1): 2262, ("slave", "plc", 1): 144, ("slave", "plc", 3): 144}
PLUGINS = {"gateway": gp.GWY, "slave": mp.PLUGIN}


def mbedit(driver, commands):
    """The answers of one mbedit run over stdin, one JSON object per command."""
    p = subprocess.run([MBEDIT, PLUGINS[driver]], input="\n".join(commands) + "\n",
                       capture_output=True, text=True, timeout=60)
    ck.check(p.returncode == 0 and not p.stderr, "%s: mbedit exit %d %r" % (driver, p.returncode, p.stderr))
    answers = [json.loads(line) for line in p.stdout.splitlines()]
    ck.check(len(answers) == len(commands), "%s: %d answers to %d commands" % (driver, len(answers), len(commands)))
    return answers + [{}] * (len(commands) - len(answers))


def esc(text):
    return text.replace("\\", "\\\\").replace("\r\n", "\\r\\n")


# Default texts, byte for byte, and each one validated by its own driver.
for (driver, kind, ctype), text in EXPECTED.items():
    want = (text + "\0").encode("utf-16-le")
    d, v = mbedit(driver, ["default %s %d" % (kind, ctype),
                           "validate %s %d %s%s" % (kind, ctype, "0 " if kind == "plc" else "", esc(text))])
    got = bytes.fromhex(d.get("utf16le", ""))
    ck.check(d.get("rc") == 0 and d.get("size") == SIZES[(driver, kind, ctype)] == len(want),
             "%s %s %d: size %r" % (driver, kind, ctype, d.get("size")))
    ck.check(got == want, "%s %s %d default differs:\n%r\n%r" % (driver, kind, ctype, got, want))
    ck.check(v.get("rc") == 0, "%s %s %d: own default validates: %r" % (driver, kind, ctype, v))

# Codes, versions, vendor name and the 17-byte attestation buffer through the factory.
for driver, code, runtime, connect in (("gateway", 0x00270000, 0x010E0600, [(0, 31), (3, 0), (3, 0), (3, 0), (3, 0)]),
                                       ("slave", 0x00030003, 0x01130A00, [(0, 1), (0, 0), (0, 1), (0, 0), (0, 0)])):
    info = mbedit(driver, ["info"])[0]
    ck.check(info.get("plc_code") == [0, code] and info.get("runtime_version") == [0, runtime] and
             info.get("product_version") == [0, 0x010A0000] and info.get("item_size") == [0, 8],
             "%s codes: %r" % (driver, info))
    ck.check(info.get("vendor") == "Orvane Industrial Systems Corp.", "%s vendor %r" % (driver, info.get("vendor")))
    key = bytes.fromhex(info.get("key", ""))
    ck.check(len(key) == 17 and all(0x20 < b < 0x7F for b in key[:8]) and key[8:] == bytes(9),
             "%s attestation buffer %r" % (driver, key))
    ck.check([(c["rc"], c["value"]) for c in info.get("connect", [])] == connect,
             "%s connect types %r" % (driver, info.get("connect")))

# Validator codes and address services reach the plug-in's own code.
slave_serial = EXPECTED[("slave", "port", 1)]
cases = {
    "slave": [
        ("validate port 1 " + esc(slave_serial.replace("\r\nVCC=0", "")), {"rc": 42}),
        ("validate port 1 " + esc(slave_serial.replace("Speed=0192", "Speed=115200")), {"rc": 33}),
        ("validate port 1 " + esc(slave_serial.replace("SlvAddr=001", "SlvAddr=0")), {"rc": 40}),
        ("parse 0 word X_400001", {"rc": 0, "item": {"device": 0, "address": 0, "bit": 0, "attr": 0x300}}),
        ("parse 2 bit %M8191", {"rc": 0, "item": {"device": 0x80, "address": 511, "bit": 15, "attr": 0x34F}}),
        ("parse 2 bit %M8192", {"rc": 6}),
        ("text 0 word 0 0 3", {"rc": 4, "text": ""}),
        ("last 0 5 0", {"rc": 0, "item": {"device": 0, "address": 9996, "bit": 0, "attr": 0x300}}),
        ("address 18 0", {"rc": 0, "text": "%MW00001"}),
    ],
    "gateway": [
        ("validate plc 1 0 " + esc(EXPECTED[("gateway", "plc", 1)].rsplit("\r\n", 1)[0]), {"rc": 26}),
        ("validate port 1 Speed\\r\\n" + esc(EXPECTED[("gateway", "port", 1)]), {"rc": 32}),
        ("validate plc 1 32 Model=08", {"rc": 8}),
        ("parse 0 word d400001", {"rc": 0, "item": {"device": 3, "address": 0, "bit": 0, "attr": 0x400}}),
        ("parse 0 bit 400001 15", {"rc": 0, "item": {"device": 0, "address": 0, "bit": 15, "attr": 0x30f}}),
        ("parse 2 word %MD3", {"rc": 5}),
        ("text 0 word 0 0 3", {"rc": 0, "text": "400001"}),
        ("text 2 bit 0 100 5", {"rc": 0, "text": "%MW00100:X05"}),
        ("compare 0 4 0 1 0 0 0", {"rc": 4, "distance": 0}),
        ("header 4 0", {"rc": 0, "attr": 0xB00, "system": 1}),
    ],
}
for driver, table in cases.items():
    answers = mbedit(driver, [c for c, _ in table])
    for (command, want), got in zip(table, answers):
        ck.check(got == want, "%s: %s -> %r, expected %r" % (driver, command[:60], got, want))

# One command on the command line: a script sees in the exit status whether the plug-in took
# the text (0), refused it (1) or the command was malformed (2).
for driver, args, status, answer in (
        ("slave", ["validate", "port", "1", esc(slave_serial)], 0, {"rc": 0}),
        ("slave", ["validate", "port", "1", esc(slave_serial.replace("\r\nVCC=0", ""))], 1, {"rc": 42}),
        ("gateway", ["validate", "plc", "1", "32", "Model=08"], 1, {"rc": 8}),
        ("gateway", ["validate", "port"], 2, None),
        ("slave", ["parse", "2", "bit", "%M8191"], 0, None)):
    p = subprocess.run([MBEDIT, PLUGINS[driver]] + args, capture_output=True, text=True, timeout=60)
    got = json.loads(p.stdout) if p.stdout.strip() else None
    ck.check(p.returncode == status and (answer is None or got == answer),
             "%s: mbedit %s exits %d (%r), expected %d %r" % (driver, " ".join(args)[:50], p.returncode, got,
                                                              status, answer))


def start_mbhost(directory, plugin, ports, nodes, extra=""):
    """(exit code, stderr) when mbhost stops by itself, or (None, status answer) when it runs and
    answers a status command (it is then stopped)."""
    conf = os.path.join(directory, "host.conf")
    with open(conf, "w") as f:
        f.write("plugin=%s\n%s" % (plugin, extra))
        for name, kind, device, setting, node in ports:
            f.write("[port %s]\nkind=%s\ndevice=%s\nnode=%d\nsetting=%s\n" % (name, kind, device, node, esc(setting)))
        for n, setting in nodes.items():
            f.write("[node %d]\nsetting=%s\n" % (n, esc(setting)))
    p = subprocess.Popen([mp.MBHOST, conf], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        p.stdin.write("status\n")
        p.stdin.flush()
    except BrokenPipeError:
        pass
    answer = p.stdout.readline()   # a running host answers; a refusing one has closed stdout
    if answer:
        out, err = p.communicate("stop\n", timeout=30)
        return None, answer
    out, err = p.communicate(timeout=30)
    return p.returncode, err


tcp = EXPECTED[("slave", "port", 3)].replace("MyPort=00502", "MyPort=%05d" % mp.TCP_PORT)
slave_plc = EXPECTED[("slave", "plc", 3)]
with tempfile.TemporaryDirectory() as d:
    # refused: the code of the slave's port validator, and nothing listens
    bad = tcp.replace("SlvAddr=255", "SlvAddr=256")
    rc, err = start_mbhost(d, mp.PLUGIN, [("ETH1", "tcp", "127.0.0.1:%d" % mp.TCP_PORT, bad, 1)], {1: slave_plc})
    ck.check(rc == 2 and "port ETH1" in err and "(code 36)" in err, "slave refused: %r %r" % (rc, err))
    # refused: the gateway's PLC validator on an incomplete text, before the serial port opens
    gw_port = EXPECTED[("gateway", "port", 1)]
    rc, err = start_mbhost(d, gp.GWY, [("COM1", "serial", os.path.join(d, "no-such-tty"), gw_port, 1)],
                           {1: "Model=08\r\nSlvAddr=001"})
    ck.check(rc == 2 and "node 1" in err and "(code 26)" in err, "gateway refused: %r %r" % (rc, err))
    # accepted texts start, and validate=off lets a refused one through to the runtime
    rc, err = start_mbhost(d, mp.PLUGIN, [("ETH1", "tcp", "127.0.0.1:%d" % mp.TCP_PORT, tcp, 1)], {1: slave_plc})
    ck.check(rc is None and '"ok":true' in err, "slave with valid texts runs: %r %r" % (rc, err))
    rc, err = start_mbhost(d, mp.PLUGIN, [("ETH1", "tcp", "127.0.0.1:%d" % mp.TCP_PORT, bad, 1)], {1: slave_plc},
                           extra="validate=off\n")
    ck.check(rc is None and '"ok":true' in err, "validate=off starts: %r %r" % (rc, err))

ck.done()
