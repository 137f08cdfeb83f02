#!/usr/bin/env python3
"""Writes a client program, for gSOAP (C++) or Axis 1.4 (Java), that calls every operation of
a WSDL document from `korvane wsdl` through the stubs the toolkit generated from it: login
first, each other operation with the session id it returned, logout last. Texts are "v",
integers 7, file paths empty (nothing attached). It prints "OPERATION: RESULT" per call.

    toolkit_client.py gsoap|axis WSDL OUTPUT
The generated program takes the endpoint URL, the device id and the device key as arguments.
"""
import sys
import xml.etree.ElementTree as ET

WSDL = "{http://schemas.xmlsoap.org/wsdl/}"
SOAP = "{http://schemas.xmlsoap.org/wsdl/soap/}"


def operations(path):
    root = ET.parse(path).getroot()
    messages = {m.get("name"): [(p.get("name"), p.get("type")) for p in m.findall(WSDL + "part")]
                for m in root.findall(WSDL + "message")}
    actions = {o.get("name"): o.find(SOAP + "operation").get("soapAction")
               for o in root.find(WSDL + "binding").findall(WSDL + "operation")}
    ops = []
    for op in root.find(WSDL + "portType").findall(WSDL + "operation"):
        name = op.get("name")
        request = op.find(WSDL + "input").get("message").split(":")[-1]
        ops.append((name, actions[name], messages[request]))
    # The session in the order a device runs it: login first, logout last.
    ops.sort(key=lambda o: (o[0] != "login", o[0] == "logout"))
    return ops


def argument(part, kind, session, device, key):
    if part in ("sid", "sessionId"):
        return session
    if part == "strDeviceId":
        return device
    if part == "strDeviceKey":
        return key
    if kind == "xsd:int":
        return "7"
    if "LocalPath" in part:
        return '""'
    return '"v"'


def gsoap(ops):
    out = ['#include "soapH.h"', '#include "ns1.nsmap"', "#include <cstdio>", "#include <string>", "",
           "// The one setting a client needs (docs/interop.md): the SOAPAction of each operation,",
           "// which the stubs leave to the caller for operations in no namespace.",
           "int main(int argc, char **argv) {",
           "    if (argc != 4) return 2;",
           "    const char *url = argv[1];",
           "    const std::string device = argv[2], key = argv[3];",
           "    std::string session;",
           "    int failed = 0;"]
    for name, action, parts in ops:
        args = ", ".join(argument(p, t, "session", "device", "key") for p, t in parts)
        out += ["    {",
                "        soap *s = soap_new();",
                "        ns1__%sResponse response;" % name,
                '        const int status = soap_call_%s(s, url, "%s"%s, response);' % (name, action, ", " + args if args else ""),
                "        std::string result = response.return_;",
                "        if (status != SOAP_OK) {",
                "            soap_print_fault(s, stderr);",
                '            result = "(toolkit error)";',
                "        }",
                '        std::printf("%s: %%s\\n", result.c_str());' % name,
                '        if (result.compare(0, 4, "0000") != 0) ++failed;']
        if name == "login":
            out.append("        if (result.size() > 5) session = result.substr(5);")
        out += ["        soap_destroy(s);", "        soap_end(s);", "        soap_free(s);", "    }"]
    out += ["    return failed == 0 ? 0 : 1;", "}"]
    return "\n".join(out) + "\n"


def java_name(name):
    """The method name WSDL2Java gives an operation: the JavaBeans decapitalisation."""
    if len(name) > 1 and name[0].isupper() and name[1].isupper():
        return name
    return name[0].lower() + name[1:]


def axis(ops):
    out = ["import korvane.*;", "",
           "public class Client {",
           "    public static void main(String[] argv) throws Exception {",
           "        KorvanePortType port = new KorvaneLocator().getKorvanePort(new java.net.URL(argv[0]));",
           "        // No setting: the stubs as WSDL2Java wrote them.",
           "        String device = argv[1], key = argv[2], session = \"\", result;",
           "        int failed = 0;"]
    for name, action, parts in ops:
        args = ", ".join(argument(p, t, "session", "device", "key") for p, t in parts)
        out += ["        try {",
                "            result = port.%s(%s);" % (java_name(name), args),
                "        } catch (Exception e) {",
                '            result = "(toolkit error) " + e;',
                "        }",
                '        System.out.println("%s: " + result);' % name,
                '        if (!result.startsWith("0000")) ++failed;']
        if name == "login":
            out.append("        if (result.length() > 5) session = result.substring(5);")
    out += ["        System.exit(failed == 0 ? 0 : 1);", "    }", "}"]
    return "\n".join(out) + "\n"


def main():
    kind, wsdl, output = sys.argv[1:4]
    ops = operations(wsdl)
    with open(output, "w", encoding="utf-8") as f:
        f.write(gsoap(ops) if kind == "gsoap" else axis(ops))


main()
