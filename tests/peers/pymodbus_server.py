"""A pymodbus serial slave (RTU or ASCII framing) with the same known mapping as
plc_rtu_server: coil i set when i % 3 == 0, discrete input i when i % 5 == 0, holding
register i = (7 i + 1) mod 65536, input register i = 30000 + i. SIGUSR1 prints the mapping as
one JSON line on stdout; --late holds every read back by MS milliseconds.

    pymodbus_server.py DEVICE BAUD rtu|ascii [--slave N] [--late MS]
"""
import argparse
import json
import signal
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("device", metavar="DEVICE", help="the serial device (a pty end)")
    ap.add_argument("baud", metavar="BAUD", type=int)
    ap.add_argument("framing", choices=("rtu", "ascii"))
    ap.add_argument("--slave", type=int, default=1, metavar="N", help="slave address (default 1)")
    ap.add_argument("--late", type=int, default=0, metavar="MS", help="hold every read back")
    args = ap.parse_args()
    device, baud, framing, slave_id, late = args.device, args.baud, args.framing, args.slave, args.late / 1000.0

    class Context(ModbusSlaveContext):
        def getValues(self, fc_as_hex, address, count=1):
            if late and fc_as_hex in (1, 2, 3, 4):
                time.sleep(late)   # blocks the server: one master only
            return super().getValues(fc_as_hex, address, count)

    store = Context(
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(2000)]),
        di=ModbusSequentialDataBlock(0, [i % 5 == 0 for i in range(2000)]),
        hr=ModbusSequentialDataBlock(0, [(7 * i + 1) & 0xFFFF for i in range(1000)]),
        ir=ModbusSequentialDataBlock(0, [30000 + i for i in range(1000)]),
        zero_mode=True)
    context = ModbusServerContext(slaves={slave_id: store}, single=False)

    def dump(*_):
        get = super(Context, store).getValues
        out = {"coils": [int(v) for v in get(1, 0, 2000)],
               "inputs": [int(v) for v in get(2, 0, 2000)],
               "holding": get(3, 0, 1000),
               "input_regs": get(4, 0, 1000)}
        print(json.dumps(out), flush=True)

    signal.signal(signal.SIGUSR1, dump)
    print(json.dumps({"ready": True}), flush=True)
    StartSerialServer(context=context, framer=ModbusAsciiFramer if framing == "ascii" else ModbusRtuFramer,
                      port=device, baudrate=baud, parity="N", bytesize=8, stopbits=1)


if __name__ == "__main__":
    main()
