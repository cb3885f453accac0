#!/usr/bin/python3
"""The whole product at once, in a network namespace of its own: the Modbus
slave plug-in (TXB_RESP under mbhost, Modbus TCP on 127.0.0.21) is the
device of an agent in brv-host, whose profile offers the service "modbus";
the test central server approves the appliance and the agent and bridges a
local port to that service, and mbpoll and pymodbus at the server's side
read and write the slave's registers and coils through the bridge. What
they write is read back through the bridge and seen in the slave's data
areas; what the slave's side sets is read through the bridge."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import agent_flow_test as flow  # noqa: E402
sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "modbus"))
import mbpeers as mp  # noqa: E402
from central.bridge import Bridge  # noqa: E402

t = flow.t
DEVICE = "127.0.0.21"
PROFILES = ("**QQ=Test\n*QQ:MBT=Modbus TCP device\ntype=Service\ntcp=+502\n"
            "service=modbus,+502\n")


def run():
    d = mp.scratch()
    slave = mp.MbHost(d, [("ETH1", "tcp", "%s:%d" % (DEVICE, mp.TCP_PORT), mp.text(mp.ETHERNET))])
    if not t.check(slave.wait_ready(), "mbhost with the slave plug-in starts: %s" % "".join(slave.err[-5:])):
        slave.stop()
        return
    r = flow.Run(['Agent1=agent=QQ:MBT name=Plc sn="#P" cfg="%s:%d +tcp"' % (DEVICE, mp.TCP_PORT)], PROFILES)
    bridge = None
    try:
        attached = r.attach("Plc")
        if attached is None:
            return
        sess, module = attached
        bridge = Bridge(sess, module=module, service="modbus").start()
        port = bridge.port

        # mbpoll: what the slave's side holds is read through the bridge, and
        # what mbpoll writes lands in the slave's holding registers.
        slave.area_set(mp.HREGS, 0, [7, 8, 9])
        poll = ["-m", "tcp", "-p", port, "-a", "1", "-1", "-0"]
        rc, got, err = mp.mbpoll(poll + ["-t", "4", "-r", "0", "-c", "3", "127.0.0.1"])
        t.check(rc == 0 and got == [7, 8, 9], "mbpoll reads the slave's registers through the bridge: %r %r"
                % (got, err))
        rc, _, err = mp.mbpoll(poll + ["-t", "4", "-r", "6", "127.0.0.1", "1234", "4321"])
        t.check(rc == 0 and slave.area_get(mp.HREGS, 6, 2) == [1234, 4321],
                "mbpoll's write through the bridge reaches the slave: %r %r" % (slave.area_get(mp.HREGS, 6, 2), err))
        rc, got, err = mp.mbpoll(poll + ["-t", "4", "-r", "6", "-c", "2", "127.0.0.1"])
        t.check(rc == 0 and got == [1234, 4321], "mbpoll reads its write back: %r %r" % (got, err))

        # pymodbus, one connection for several requests: registers and coils
        # both ways, each value seen at the other end.
        from pymodbus.client import ModbusTcpClient
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=30)
        if t.check(c.connect(), "pymodbus connects through the bridge"):
            values = list(range(100, 200))
            wr = c.write_registers(20, values, slave=1)
            t.check(not wr.isError() and slave.area_get(mp.HREGS, 20, 100) == values,
                    "pymodbus writes 100 registers through the bridge: %r" % wr)
            rr = c.read_holding_registers(20, 100, slave=1)
            t.check(not rr.isError() and rr.registers == values, "pymodbus reads them back: %r" % rr)
            bits = [True, False, True, True, False, False, True, False, True]
            wc = c.write_coils(3, bits, slave=1)
            # The slave keeps coils as 16-bit words: coils 3-11 are bits 3-11 of word 0.
            word = (slave.area_get(mp.COILS, 0, 1) or [None])[0]
            want = sum(1 << (3 + i) for i, b in enumerate(bits) if b)
            t.check(not wc.isError() and word is not None and word & 0x0FF8 == want,
                    "pymodbus writes coils through the bridge: %r, word 0 %r" % (wc, word))
            rc_ = c.read_coils(3, len(bits), slave=1)
            t.check(not rc_.isError() and rc_.bits[:len(bits)] == bits, "pymodbus reads the coils back: %r" % rc_)
            slave.area_set(mp.IREGS, 40, [31, 32, 33])
            ri = c.read_input_registers(40, 3, slave=1)
            t.check(not ri.isError() and ri.registers == [31, 32, 33],
                    "the slave's input registers, set at its side, read through the bridge: %r" % ri)
            c.close()
        t.check(flow.wait_closed(bridge, mp.TCP_PORT), "every channel ends")
        t.check(bridge.stats["refused"] == 0 and bridge.stats["opened"] == 4,
                "one channel per client connection, none refused: %s" % bridge.stats)
    finally:
        if bridge is not None:
            bridge.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")
        t.check(slave.stop() == 0, "mbhost ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    mp.require("mbpoll")
    flow.base.make_certificates()
    run()
    shutil.rmtree(flow.base.CERTS, ignore_errors=True)
    t.done()
