// korvane/agent.hpp - the agent object: eighteen operations, each one SOAP request to the
// central service, each returning one result text.
//
// A result text is either the service's reply, unchanged, or an error text of the agent's
// own: a four-character code, "^" and a message ("4100^lpszDeviceId", "3199^..."). Nothing
// here throws; every failure is reported in the result text. Each operation is a method with
// its parameters in the host's order, and a record with every argument named
// (korvane/records.hpp, Agent::call). The operations' facts (DISPIDs, parameters, wire names,
// codes) are the rows of korvane/operations.hpp.
#pragma once

#include <korvane/records.hpp>
#include <korvane/status.hpp>
#include <korvane/text.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// How the last call of an agent ended. The result texts of the service and of the agent can
// look alike ("4100^..."); this tells them apart without changing the texts.
enum class Outcome {
    none,      // no call yet
    answered,  // the result text is the service's reply
    refused,   // the agent refused an absent argument or an empty device key; nothing was sent
    failed,    // the request could not be made, sent or read; the text carries the status message
    rejected,  // the service answered, but the agent rejected the answer: a login reply whose
               // session id is not all digits ("1103^..."); the rejected id stays stored
};

// Progress of an upload: bytes of the request body sent so far and in all. Called on the
// thread of the call, only by operations that attach files.
using ProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// A call's trace, in the manner of `curl -v`, one block at a time; session ids are masked.
// `kind` is "info" (lines "* ...": URL and transport, DIME records, timings, a failure),
// "request-head" (the request line and headers, lines "> ..."), "request" (the envelope,
// without attached files), "reply-head" (the reply's status lines and headers, lines "< ...")
// or "reply" (the reply's body; a DIME reply's envelope). Envelopes are indented unless the
// "trace_format" option is "raw". Called on the thread of the call; the text is valid during
// the call only.
using TraceCallback = std::function<void(std::string_view kind, std::string_view text)>;

// Content of a dialog the agent shows (the about box, the property page).
struct Dialog {
    std::string title;                  // title bar or tab caption
    std::vector<std::string> lines;     // static texts, top to bottom
    std::vector<std::string> buttons;   // push buttons, the default one first
};
// Shows a dialog and returns when the user has closed it. Without a presenter, AboutBox
// shows nothing.
using DialogPresenter = std::function<void(const Dialog &)>;

struct Variant;

class Agent {
public:
    Agent();
    ~Agent();
    Agent(Agent &&) noexcept;
    Agent &operator=(Agent &&) noexcept;
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // --- Options -------------------------------------------------------------------------
    // Returns 0, or a status for an unknown name or a bad value (the option is unchanged):
    //   "code_page"       iconv name of the host's 8-bit code page ("UTF-8" by default, "GBK",
    //                     ...); one that does not hold ASCII as itself (UTF-16, UTF-32, UCS-2,
    //                     UCS-4, UTF-7, EBCDIC) is refused
    //   "diagnostic_log"  file the rejected login session ids are appended to, each cut to
    //                     4 KiB (default /var/log/korvane.log; "" writes no log); written only
    //                     when it is a regular file reached without a symbolic link
    //   "ca_bundle"       PEM file of the certificate authorities to trust for https
    //                     ("" : the system's store, the default)
    //   "proxy"           HTTP proxy, "http://host[:port]" and nothing else ("" : none, the
    //                     default)
    //   "proxy_credentials"  "user:password" for the proxy ("" : none)
    //   "transport"       "auto" (the default): the agent's own for plain http:// without a
    //                     proxy, libcurl for https and proxies; "curl": libcurl for every call
    //   "trace_format"    "pretty" (the default): envelopes in the trace indented; "raw"
    std::int32_t set_option(std::string_view name, std::string_view value);
    void set_progress(ProgressCallback callback);
    void set_trace(TraceCallback callback);
    void set_dialog_presenter(DialogPresenter presenter);

    // --- State -----------------------------------------------------------------------------
    const std::string &endpoint_url() const noexcept;  // decoded from the last device key
    const std::string &session_id() const noexcept;    // from the last accepted login
    Outcome last_outcome() const noexcept;
    std::uint32_t last_status() const noexcept;        // status of the last failure, else 0
    // Bytes of the last call's request body that went out before it ended, however it ended
    // (a time-out or a reset after the request was sent included); 0 when nothing was sent.
    std::uint64_t last_body_sent() const noexcept;

    // --- Operations (the method table of the dispatch interface, in DISPID order) ---------
    // Each sends one request and returns its result text: the service's reply, or
    // "<code>^<message>" of the agent's own (korvane/operations.hpp holds each one's codes,
    // elements and time-out, and the build checks these prototypes against it). A Text
    // parameter given std::nullopt or a null pointer is an absent text: where an operation
    // refuses absent texts, it returns "<absent code>^<name>" and sends nothing; elsewhere it
    // is sent empty. A file parameter names a local file to attach; an unused slot is ""
    // (nothing attached), never std::nullopt or NULL, which is refused like any absent text.
    // Memory running out anywhere in the call (the request built or sent, the reply read, the
    // result text made) gives the failure text "<code>99^" and the message for 0x8007000E,
    // with last_outcome() failed and last_status() 0x8007000E.

    // Logs out: sends the session id; clears nothing.
    std::string CloseTrans();
    // Asks the service for its synchronisation time.
    std::string QuerySyncTime();
    // Asks the limit speed for a device, a direction and a car type.
    std::string QueryLimitSpeed(Text lpszDeviceId, Text lpszDirectId, Text lpszCarType);
    // Reports the state of the device's parts and its temperature at a time.
    std::string WriteDeviceStatus(Text lpszDeviceId, Text lpszTime, Text lpszVehDetectorStatus,
                                  Text lpszVideoDeviceStatus, Text lpszGatherCardStatus,
                                  Text lpszNetworkStatus, Text lpszTemperature);
    // Logs in: decodes the key into the endpoint URL ("1101^..." when that is empty),
    // sends the key as given, and keeps the session id of a reply "0000^<digits>".
    std::string InitTrans(Text lpszDeviceId, Text lpszDeviceKey);
    // Uploads a vehicle pass record; refuses an absent text ("4100^<name>").
    std::string WriteVehicleInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                                 Text lpszDirectionId, Text lpszDriveWayId, Text lpszLicense,
                                 Text lpszLicenseType, Text lpszPassDateTime,
                                 Text lpszRedLightBeginTime, Text lpszRedLightLast,
                                 std::int32_t lSpeed, std::int32_t lLargeLimitSpeed,
                                 std::int32_t lMiniLimitSpeed, Text lpszViolationType,
                                 Text lpszViolationType2, std::int32_t lCarLength,
                                 Text lpszLicenseColor, Text lpszCarType, Text lpszPicLocalPath1,
                                 Text lpszPicLocalPath2, Text lpszPicLocalPath3,
                                 Text lpszPicLocalPath4, Text lpszPicLocalPath5,
                                 Text lpszPicLocalPath6, Text lpszPicLocalPath7,
                                 Text lpszPicRemotePath, Text lpszViolate, Text lpszSendType);
    // Reports a traffic count of one lane in one period; refuses an absent text.
    std::string WriteFlux(Text lpszDeviceId, Text lpszDirectId, Text byDriveWayId,
                          Text lpszPeriodBegin, Text lpszPeriodEnd, std::int32_t lFlux);
    // Uploads a vehicle pass record with its pictures attached; refuses an absent text.
    std::string SyncWriteVehicleInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                                     Text lpszDirectionId, Text lpszDriveWayId, Text lpszLicense,
                                     Text lpszLicenseType, Text lpszPassDateTime,
                                     Text lpszRedLightBeginTime, Text lpszRedLightLast,
                                     std::int32_t lSpeed, std::int32_t lLargeLimitSpeed,
                                     std::int32_t lMiniLimitSpeed, Text lpszViolationType,
                                     Text lpszViolationType2, std::int32_t lCarLength,
                                     Text lpszLicenseColor, Text lpszCarType,
                                     Text lpszPicLocalPath1,   // unused: "", not nullopt (refused)
                                     Text lpszPicLocalPath2,   // unused: "", not nullopt (refused)
                                     Text lpszPicLocalPath3,   // unused: "", not nullopt (refused)
                                     Text lpszPicLocalPath4,   // unused: "", not nullopt (refused)
                                     Text lpszPicLocalPath5,   // unused: "", not nullopt (refused)
                                     Text lpszPicLocalPath6,   // unused: "", not nullopt (refused)
                                     Text lpszPicLocalPath7,   // unused: "", not nullopt (refused)
                                     Text lpszPicRemotePath, Text lpszViolate, Text lpszSendType);
    // Asks the violation speed for a device, a direction and a car type.
    std::string QueryViolateSpeed(Text lpszDeviceId, Text lpszDirectId, Text lpszCarType);
    // Reports an alarm about a vehicle; refuses an absent text ("C100^<name>").
    std::string WriteAlarmInfo(Text lpszDeviceId, Text lpszDirectionId, Text lpszDircName,
                               Text lpszLicense, Text lpszLicenseType, Text lpszPassDateTime,
                               Text lpszPicRemotePath1, Text lpszPicRemotePath2,
                               Text lpszPicRemotePath3, Text lpszPicRemotePath4,
                               Text lpszPicRemotePath5, Text lpszPicRemotePath6,
                               Text lpszPicRemotePath7, Text lpszAlarmDateTime,
                               Text lpszBriefCaseDescript, Text lpszSuspType, Text lpszSuspNo,
                               Text lpszAlarmLevel, Text lpszPlaceId, Text lpszPlaceName,
                               Text lpszReserve1, Text lpszReserve2, Text lpszReserve3);
    // Uploads a mobile device's violation record (its own spellings: lbszVioPlaceID, ...).
    std::string WriteMoveEPVInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                                 Text lpszDirectionId, Text lpszDriveWayId, Text lpszLicense,
                                 Text lpszLicenseType, Text lpszPassDateTime, Text lbszVioPlaceID,
                                 Text lbszVioPlaceName, std::int32_t lSpeed,
                                 std::int32_t lLargeLimSpeed, std::int32_t lMiniLimSpeed,
                                 Text lpszViolationType, Text lpszViolationType2,
                                 std::int32_t lCarLength, Text byLicenseColor, Text byCarType,
                                 Text lpszPicLocalPath1, Text lpszPicLocalPath2,
                                 Text lpszPicLocalPath3, Text lpszPicLocalPath4,
                                 Text lpszPicLocalPath5, Text lpszPicLocalPath6,
                                 Text lpszPicLocalPath7, Text lpszPicRemotePath, Text lpszViolate,
                                 Text lpszSendType);
    // Reports an environment reading; decodes its own key into the endpoint URL (no
    // login needed, the key is not sent, "1101^..." when it decodes to nothing).
    std::string WriteEnvStatus(Text lpszEnvId, Text lpszEnvTarget, Text lpszEnvType,
                               Text lpszDeviceKey);
    // Reports the state of the device's parts, with three reserve texts.
    std::string NWriteDeviceStatus(Text lpszDeviceId, Text lpszVehDetectorStatus,
                                   Text lpszVideoDeviceStatus, Text lpszGatherCardStatus,
                                   Text lpszTemperature, Text lpszReserveOne, Text lpszReserveTwo,
                                   Text lpszReserveThree);
    // Uploads a vehicle pass record without lpszViolate; refuses nothing.
    std::string WriteEPVBaseInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                                 Text lpszDirectionId, Text lpszDriveWayId, Text lpszLicense,
                                 Text lpszLicenseType, Text lpszPassDateTime,
                                 Text lpszRedLightBeginTime, Text lpszRedLightLast,
                                 std::int32_t lSpeed, std::int32_t lLargeLimitSpeed,
                                 std::int32_t lMiniLimitSpeed, Text lpszViolationType,
                                 Text lpszViolationType2, std::int32_t lCarLength,
                                 Text lpszLicenseColor, Text lpszCarType, Text lpszPicLocalPath1,
                                 Text lpszPicLocalPath2, Text lpszPicLocalPath3,
                                 Text lpszPicLocalPath4, Text lpszPicLocalPath5,
                                 Text lpszPicLocalPath6, Text lpszPicLocalPath7,
                                 Text lpszPicRemotePath, Text lpszSendType);
    // Uploads a violation record with its place; refuses an absent text ("4100^<name>").
    std::string WriteVioInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                             Text lpszDirectionId, Text lpszDriveWayId, Text lpszLicense,
                             Text lpszLicenseType, Text lpszPassDateTime,
                             Text lpszRedLightBeginTime, Text lpszRedLightLast,
                             std::int32_t lSpeed, std::int32_t lLargeLimitSpeed,
                             std::int32_t lMiniLimitSpeed, Text lpszViolationType,
                             Text lpszViolationType2, std::int32_t lCarLength,
                             Text lpszLicenseColor, Text lpszCarType, Text lpszPicLocalPath1,
                             Text lpszPicLocalPath2, Text lpszPicLocalPath3,
                             Text lpszPicLocalPath4, Text lpszPicLocalPath5,
                             Text lpszPicLocalPath6, Text lpszPicLocalPath7,
                             Text lpszPicRemotePath, Text lpszSendType, Text lpszVioPlaceId,
                             Text lpszVioPlaceName, Text lpszReserve1, Text lpszReserve2,
                             Text lpszReserve3);
    // Uploads a vehicle pass record with a car colour and three reserve texts.
    std::string NWriteVehicleInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                                  Text lpszDirectionId, Text lpszDriveWayId, Text lpszLicense,
                                  Text lpszLicenseType, Text lpszPassDateTime,
                                  Text lpszRedLightBeginTime, Text lpszRedLightLast,
                                  std::int32_t lSpeed, std::int32_t lLargeLimitSpeed,
                                  std::int32_t lMiniLimitSpeed, Text lpszViolationType,
                                  Text lpszViolationType2, std::int32_t lCarLength,
                                  Text lpszLicenseColor, Text lpszCarType, Text lpszPicLocalPath1,
                                  Text lpszPicLocalPath2, Text lpszPicLocalPath3,
                                  Text lpszPicLocalPath4, Text lpszPicLocalPath5,
                                  Text lpszPicLocalPath6, Text lpszPicLocalPath7,
                                  Text lpszPicRemotePath, Text lpszViolate, Text lpszSendType,
                                  Text lpszCarColor, Text lpszReserve1, Text lpszReserve2,
                                  Text lpszReserve3);
    // As NWriteVehicleInfo, with the pictures attached; sets no time-out.
    std::string NSyncWriteVehicleInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                                      Text lpszDirectionId, Text lpszDriveWayId, Text lpszLicense,
                                      Text lpszLicenseType, Text lpszPassDateTime,
                                      Text lpszRedLightBeginTime, Text lpszRedLightLast,
                                      std::int32_t lSpeed, std::int32_t lLargeLimitSpeed,
                                      std::int32_t lMiniLimitSpeed, Text lpszViolationType,
                                      Text lpszViolationType2, std::int32_t lCarLength,
                                      Text lpszLicenseColor, Text lpszCarType,
                                      Text lpszPicLocalPath1,   // unused: "", not nullopt (refused)
                                      Text lpszPicLocalPath2,   // unused: "", not nullopt (refused)
                                      Text lpszPicLocalPath3,   // unused: "", not nullopt (refused)
                                      Text lpszPicLocalPath4,   // unused: "", not nullopt (refused)
                                      Text lpszPicLocalPath5,   // unused: "", not nullopt (refused)
                                      Text lpszPicLocalPath6,   // unused: "", not nullopt (refused)
                                      Text lpszPicLocalPath7,   // unused: "", not nullopt (refused)
                                      Text lpszPicRemotePath, Text lpszViolate, Text lpszSendType,
                                      Text lpszCarColor, Text lpszReserve1, Text lpszReserve2,
                                      Text lpszReserve3);
    // Uploads a mobile enforcement record with six pictures and a video attached;
    // refuses an absent text ("2100^<name>").
    std::string writeMobileEPVInfo(Text lpszDeviceId, Text lpszVehicleId, Text lpszDeviceType,
                                   Text lpszDirectionId, Text lpszDirectionName,
                                   Text lpszDriveWayId, Text lpszLicense, Text lpszLicenseType,
                                   Text lpszPassDateTime, Text lpszRedLightBeginTime,
                                   Text lpszRedLightLast, Text lpszVioPlaceId,
                                   Text lpszVioPlaceName, std::int32_t lSpeed,
                                   std::int32_t lLargeLimitSpeed, std::int32_t lMiniLimitSpeed,
                                   Text lpszViolationType, Text lpszViolationType2,
                                   std::int32_t lCarLength, Text lpszLicenseColor,
                                   Text lpszCarType,
                                   Text lpszPicLocalPath1,   // unused: "", not nullopt (refused)
                                   Text lpszPicLocalPath2,   // unused: "", not nullopt (refused)
                                   Text lpszPicLocalPath3,   // unused: "", not nullopt (refused)
                                   Text lpszPicLocalPath4,   // unused: "", not nullopt (refused)
                                   Text lpszPicLocalPath5,   // unused: "", not nullopt (refused)
                                   Text lpszPicLocalPath6,   // unused: "", not nullopt (refused)
                                   Text lpszVideoLocalPath1, // unused: "", not nullopt (refused)
                                   Text lpszPicRemotePath, Text lpszViolate, Text lpszSendType,
                                   Text lpszCollectDept, Text lpszDataSrc, std::int32_t lRoadKLMS,
                                   std::int32_t lRoadMs, Text lpszCarColor, Text lpszPoliceID,
                                   Text lpszAdminDivisions, Text lpszMobileNO, Text lpszXieJingID,
                                   Text lpszXieJingName, Text lpszChaoGaoDanID, Text lpszReserve1,
                                   Text lpszReserve2, Text lpszReserve3);

    // --- The same operations by record (korvane/records.hpp), every argument named --------
    // agent.call(korvane::WriteFlux{.lpszDeviceId = "320100000001", ..., .lFlux = 12}) sends
    // what agent.WriteFlux("320100000001", ..., 12) sends and returns the same result text.
    std::string call(const korvane::CloseTrans &record);
    std::string call(const korvane::QuerySyncTime &record);
    std::string call(const korvane::QueryLimitSpeed &record);
    std::string call(const korvane::WriteDeviceStatus &record);
    std::string call(const korvane::InitTrans &record);
    std::string call(const korvane::WriteVehicleInfo &record);
    std::string call(const korvane::WriteFlux &record);
    std::string call(const korvane::SyncWriteVehicleInfo &record);
    std::string call(const korvane::QueryViolateSpeed &record);
    std::string call(const korvane::WriteAlarmInfo &record);
    std::string call(const korvane::WriteMoveEPVInfo &record);
    std::string call(const korvane::WriteEnvStatus &record);
    std::string call(const korvane::NWriteDeviceStatus &record);
    std::string call(const korvane::WriteEPVBaseInfo &record);
    std::string call(const korvane::WriteVioInfo &record);
    std::string call(const korvane::NWriteVehicleInfo &record);
    std::string call(const korvane::NSyncWriteVehicleInfo &record);
    std::string call(const korvane::writeMobileEPVInfo &record);

    // Shows the about box through the dialog presenter; returns when it is closed.
    void AboutBox();

    struct Impl;

private:
    // The dispatch interface (korvane/dispatch.hpp) calls the skeleton with the agent's state.
    friend std::uint32_t invoke(Agent &agent, std::int32_t dispid, std::span<const Variant> args,
                                std::string *result, std::size_t *arg_error) noexcept;

    friend struct AgentInternals;  // the library's own code and its tests
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
