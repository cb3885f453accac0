#!/usr/bin/python3
"""What the server link says at its ends, seen by the test central server: a
reconnect request is answered by the disconnect message with reason 5 and
value 120 before the link goes, and a stop sends the disconnect with reason 4
and value 0. The set-up (certificates, server, brv-host) is that of
link_session_test."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402

t = base.t


def disconnect_messages():
    r = base.Run()
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        mark = r.srv.mark()
        r.session(op).reconnect()
        t.check(r.srv.wait_step("disconnect", 10, mark, conn=op["conn"], reason=5, value=120)
                is not None, "reconnect request answered by the disconnect 5/120")
        op2 = r.operational(30, mark)
        if not t.check(op2 is not None, "operational again after the reconnect"):
            return
        mark = r.srv.mark()
        t.check(r.h.finish() == 0, "clean stop")
        t.check(r.srv.wait_step("disconnect", 5, mark, conn=op2["conn"], reason=4, value=0)
                is not None, "the stop sends the disconnect 4/0")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


brvhost.enter_netns()
base.make_certificates()
disconnect_messages()
shutil.rmtree(base.CERTS, ignore_errors=True)
t.done()
