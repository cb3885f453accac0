"""A pymodbus serial slave (RTU or ASCII framing) with the same known mapping as
plc_rtu_server: coil i set when i % 3 == 0, discrete input i when i % 5 == 0, holding
register i = (7 i + 1) mod 65536, input register i = 30000 + i. SIGUSR1 prints the mapping as
one JSON line on stdout; --late holds every read back by MS milliseconds.

    pymodbus_server.py DEVICE BAUD rtu|ascii [--slave N] [--late MS]
"""
import json
import signal
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def main():
    device, baud, framing = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    slave_id = int(sys.argv[sys.argv.index("--slave") + 1]) if "--slave" in sys.argv else 1
    late = int(sys.argv[sys.argv.index("--late") + 1]) / 1000.0 if "--late" in sys.argv else 0.0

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
