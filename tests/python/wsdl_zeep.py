#!/usr/bin/env python3
"""The service contract as WSDL, read by an independent WSDL reader (zeep).

    wsdl_zeep.py KORVANE GOLDEN_DIR [--served]

Loads the document `korvane wsdl` prints (and with --served the one a running `korvane serve`
answers to GET /?wsdl), and checks that zeep finds the eighteen operations, each with the SOAPAction, the
wrapper element and the parts (names, order and types) of the requests the agent sends. The
expected wire form comes from the golden requests (one per operation) and the SOAPActions from
the table below, written by hand; integers are the elements named l<Upper>...
"""
import re
import subprocess
import sys
import tempfile
import os
import xml.etree.ElementTree as ET

import zeep

ENVELOPE = "{http://schemas.xmlsoap.org/soap/envelope/}"

# Method -> SOAPAction, as the device interface defines them.
ACTIONS = {
    "InitTrans": "uri:initTrans", "CloseTrans": "uri:closeTrans",
    "QuerySyncTime": "uri:querySyncTime", "QueryLimitSpeed": "uri:queryLimitSpeed",
    "QueryViolateSpeed": "uri:queryViolateSpeed", "WriteDeviceStatus": "uri:writeDeviceStatus",
    "NWriteDeviceStatus": "uri:NWriteDeviceStatus", "WriteEnvStatus": "uri:writeEnvStatus",
    "WriteVehicleInfo": "uri:writeVehicleInfo", "NWriteVehicleInfo": "uri:NWriteVehicleInfo",
    "WriteEPVBaseInfo": "uri:writeEPVBaseInfo", "WriteVioInfo": "uri:writeVioInfo",
    "WriteMoveEPVInfo": "uri:WriteMoveEPVInfo", "SyncWriteVehicleInfo": "uri:syncWriteVehicleInfo",
    "NSyncWriteVehicleInfo": "uri:NSyncWriteVehicleInfo", "writeMobileEPVInfo": "uri:writeMobileEPVInfo",
    "WriteFlux": "uri:writeFlux", "WriteAlarmInfo": "uri:writeAlarmInfo",
}


def expected_operations(golden_dir):
    """wrapper element -> (SOAPAction, [part names in wire order])"""
    expected = {}
    for method, action in ACTIONS.items():
        root = ET.parse(os.path.join(golden_dir, method + ".xml")).getroot()
        wrapper = root.find(ENVELOPE + "Body")[0]
        expected[wrapper.tag] = (action, [child.tag for child in wrapper])
    return expected


def check(client, endpoint, expected, where):
    failures = []
    services = list(client.wsdl.services.values())
    ports = list(services[0].ports.values())
    if len(services) != 1 or len(ports) != 1:
        failures.append("one service with one port expected")
    port = ports[0]
    if port.binding_options["address"] != endpoint:
        failures.append("address %r, expected %r" % (port.binding_options["address"], endpoint))
    operations = port.binding._operations
    if sorted(operations) != sorted(expected):
        failures.append("operations %s, expected %s" % (sorted(operations), sorted(expected)))
    for name, (action, parts) in sorted(expected.items()):
        operation = operations.get(name)
        if operation is None:
            continue
        if operation.soapaction != action:
            failures.append("%s: SOAPAction %r, expected %r" % (name, operation.soapaction, action))
        if operation.style != "rpc":
            failures.append("%s: style %r" % (name, operation.style))
        body = operation.input.body
        if body.qname.namespace is not None or body.qname.localname != name:
            failures.append("%s: wrapper element %s" % (name, body.qname))
        got = [element.name for element in body.type.elements_nested[0][1]]
        if got != parts:
            failures.append("%s: parts %s, expected %s" % (name, got, parts))
        for element in body.type.elements_nested[0][1]:
            want = "int" if re.match(r"l[A-Z]", element.name) else "string"
            if element.type.name != want:
                failures.append("%s: part %s is %s, expected %s" % (name, element.name, element.type.name, want))
        outputs = [element.name for element in operation.output.body.type.elements_nested[0][1]]
        if outputs != ["return"]:
            failures.append("%s: reply parts %s" % (name, outputs))
        # zeep writes the request the way its stack would put it on the wire.
        values = {part: (0 if re.match(r"l[A-Z]", part) else "x") for part in parts}
        envelope = client.create_message(client.service, name, **values)
        wrapper = envelope.find(ENVELOPE + "Body")[0]
        if wrapper.tag != name or [child.tag for child in wrapper] != parts:
            failures.append("%s: zeep writes <%s> %s" % (name, wrapper.tag, [c.tag for c in wrapper]))
    for failure in failures:
        print("%s: %s" % (where, failure))
    print("%s: %d operations checked, %d failures" % (where, len(operations), len(failures)))
    return not failures


def main():
    korvane, golden = sys.argv[1], sys.argv[2]
    expected = expected_operations(golden)
    ok = True

    endpoint = "https://central.example:8443/korvane/service"
    document = subprocess.run([korvane, "wsdl", "--endpoint", endpoint], check=True,
                              capture_output=True).stdout
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "korvane.wsdl")
        with open(path, "wb") as out:
            out.write(document)
        ok &= check(zeep.Client(path), endpoint, expected, "korvane wsdl")

        if "--served" not in sys.argv[3:]:
            return 0 if ok else 1
        # The running service answers GET /?wsdl with its own URL as the endpoint.
        serve = subprocess.Popen([korvane, "serve", "--listen", "127.0.0.1:0", "--store",
                                  os.path.join(tmp, "store")], stdout=subprocess.PIPE, text=True)
        try:
            url = serve.stdout.readline().split()[-1]
            ok &= check(zeep.Client(url + "?wsdl"), url, expected, "GET /?wsdl")
        finally:
            serve.terminate()
            serve.wait(30)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
