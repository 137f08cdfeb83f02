// korvane_bench.h - the gSOAP client the benchmarks compare the agent with: QueryLimitSpeed
// as a C++ team would declare it for soapcpp2 (RPC style, unqualified elements).
//gsoap ns service name: KorvaneBench
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service namespace: urn:korvane
//gsoap ns schema namespace: urn:korvane
//gsoap ns schema elementForm: unqualified
int ns__queryLimitSpeed(char *sid, char *strDeviceId, char *strDirectId, char *strCarType,
                        char **result);
