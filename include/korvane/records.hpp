// korvane/records.hpp - the arguments of every operation as one record, each field named as
// the method table names the parameter, for calls by name:
//
//     agent.call(korvane::SyncWriteVehicleInfo{.lpszDeviceId = "320100000001", .lSpeed = 92, ...});
//
// Designated initializers name every value, so a misspelt field does not compile, nor do two
// fields given out of the order below (the method's parameter order). A Text left out is
// absent: refused by the operations that refuse absent texts, sent empty by the others. A
// long left out is 0. A file field names a local file to attach; an unused slot is "", never
// left out, which is an absent argument and refused. Agent::call (korvane/agent.hpp) sends a
// record as the positional method does, byte for byte; the build checks every record against
// its operation's row: the same fields, in the same order, of the same kinds.
#pragma once

#include <korvane/text.hpp>

#include <cstdint>

namespace korvane {

// CloseTrans: the logout: no argument.
struct CloseTrans {};

// QuerySyncTime: the query of the service's time: no argument.
struct QuerySyncTime {};

// QueryLimitSpeed: the query of a limit speed.
struct QueryLimitSpeed {
    Text lpszDeviceId{};
    Text lpszDirectId{};
    Text lpszCarType{};
};

// WriteDeviceStatus: the state of the device's parts.
struct WriteDeviceStatus {
    Text lpszDeviceId{};
    Text lpszTime{};
    Text lpszVehDetectorStatus{};
    Text lpszVideoDeviceStatus{};
    Text lpszGatherCardStatus{};
    Text lpszNetworkStatus{};
    Text lpszTemperature{};
};

// InitTrans: the login.
struct InitTrans {
    Text lpszDeviceId{};
    Text lpszDeviceKey{};          // the device key
};

// WriteVehicleInfo: a vehicle pass record; every text refused when absent ("4100^<name>").
struct WriteVehicleInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszRedLightBeginTime{};
    Text lpszRedLightLast{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimitSpeed = 0;
    std::int32_t lMiniLimitSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text lpszLicenseColor{};
    Text lpszCarType{};
    Text lpszPicLocalPath1{};
    Text lpszPicLocalPath2{};
    Text lpszPicLocalPath3{};
    Text lpszPicLocalPath4{};
    Text lpszPicLocalPath5{};
    Text lpszPicLocalPath6{};
    Text lpszPicLocalPath7{};
    Text lpszPicRemotePath{};
    Text lpszViolate{};
    Text lpszSendType{};
};

// WriteFlux: a traffic count; every text refused when absent.
struct WriteFlux {
    Text lpszDeviceId{};
    Text lpszDirectId{};
    Text byDriveWayId{};
    Text lpszPeriodBegin{};
    Text lpszPeriodEnd{};
    std::int32_t lFlux = 0;
};

// SyncWriteVehicleInfo: a vehicle pass record with its pictures attached; every text refused when
// absent.
struct SyncWriteVehicleInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszRedLightBeginTime{};
    Text lpszRedLightLast{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimitSpeed = 0;
    std::int32_t lMiniLimitSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text lpszLicenseColor{};
    Text lpszCarType{};
    Text lpszPicLocalPath1{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath2{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath3{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath4{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath5{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath6{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath7{};      // a file to attach; unused: "", not absent
    Text lpszPicRemotePath{};
    Text lpszViolate{};
    Text lpszSendType{};
};

// QueryViolateSpeed: the query of a violation speed.
struct QueryViolateSpeed {
    Text lpszDeviceId{};
    Text lpszDirectId{};
    Text lpszCarType{};
};

// WriteAlarmInfo: an alarm about a vehicle; every text refused when absent ("C100^<name>").
struct WriteAlarmInfo {
    Text lpszDeviceId{};
    Text lpszDirectionId{};
    Text lpszDircName{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszPicRemotePath1{};
    Text lpszPicRemotePath2{};
    Text lpszPicRemotePath3{};
    Text lpszPicRemotePath4{};
    Text lpszPicRemotePath5{};
    Text lpszPicRemotePath6{};
    Text lpszPicRemotePath7{};
    Text lpszAlarmDateTime{};
    Text lpszBriefCaseDescript{};
    Text lpszSuspType{};
    Text lpszSuspNo{};
    Text lpszAlarmLevel{};
    Text lpszPlaceId{};
    Text lpszPlaceName{};
    Text lpszReserve1{};
    Text lpszReserve2{};
    Text lpszReserve3{};
};

// WriteMoveEPVInfo: a mobile device's violation record.
struct WriteMoveEPVInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lbszVioPlaceID{};
    Text lbszVioPlaceName{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimSpeed = 0;
    std::int32_t lMiniLimSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text byLicenseColor{};
    Text byCarType{};
    Text lpszPicLocalPath1{};
    Text lpszPicLocalPath2{};
    Text lpszPicLocalPath3{};
    Text lpszPicLocalPath4{};
    Text lpszPicLocalPath5{};
    Text lpszPicLocalPath6{};
    Text lpszPicLocalPath7{};
    Text lpszPicRemotePath{};
    Text lpszViolate{};
    Text lpszSendType{};
};

// WriteEnvStatus: an environment reading, with its own device key.
struct WriteEnvStatus {
    Text lpszEnvId{};
    Text lpszEnvTarget{};
    Text lpszEnvType{};
    Text lpszDeviceKey{};          // the device key, decoded and not sent
};

// NWriteDeviceStatus: the state of the device's parts, with three reserve texts.
struct NWriteDeviceStatus {
    Text lpszDeviceId{};
    Text lpszVehDetectorStatus{};
    Text lpszVideoDeviceStatus{};
    Text lpszGatherCardStatus{};
    Text lpszTemperature{};
    Text lpszReserveOne{};
    Text lpszReserveTwo{};
    Text lpszReserveThree{};
};

// WriteEPVBaseInfo: a vehicle pass record without lpszViolate.
struct WriteEPVBaseInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszRedLightBeginTime{};
    Text lpszRedLightLast{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimitSpeed = 0;
    std::int32_t lMiniLimitSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text lpszLicenseColor{};
    Text lpszCarType{};
    Text lpszPicLocalPath1{};
    Text lpszPicLocalPath2{};
    Text lpszPicLocalPath3{};
    Text lpszPicLocalPath4{};
    Text lpszPicLocalPath5{};
    Text lpszPicLocalPath6{};
    Text lpszPicLocalPath7{};
    Text lpszPicRemotePath{};
    Text lpszSendType{};
};

// WriteVioInfo: a violation record with its place; every text refused when absent.
struct WriteVioInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszRedLightBeginTime{};
    Text lpszRedLightLast{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimitSpeed = 0;
    std::int32_t lMiniLimitSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text lpszLicenseColor{};
    Text lpszCarType{};
    Text lpszPicLocalPath1{};
    Text lpszPicLocalPath2{};
    Text lpszPicLocalPath3{};
    Text lpszPicLocalPath4{};
    Text lpszPicLocalPath5{};
    Text lpszPicLocalPath6{};
    Text lpszPicLocalPath7{};
    Text lpszPicRemotePath{};
    Text lpszSendType{};
    Text lpszVioPlaceId{};
    Text lpszVioPlaceName{};
    Text lpszReserve1{};
    Text lpszReserve2{};
    Text lpszReserve3{};
};

// NWriteVehicleInfo: a vehicle pass record with a car colour and three reserve texts.
struct NWriteVehicleInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszRedLightBeginTime{};
    Text lpszRedLightLast{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimitSpeed = 0;
    std::int32_t lMiniLimitSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text lpszLicenseColor{};
    Text lpszCarType{};
    Text lpszPicLocalPath1{};
    Text lpszPicLocalPath2{};
    Text lpszPicLocalPath3{};
    Text lpszPicLocalPath4{};
    Text lpszPicLocalPath5{};
    Text lpszPicLocalPath6{};
    Text lpszPicLocalPath7{};
    Text lpszPicRemotePath{};
    Text lpszViolate{};
    Text lpszSendType{};
    Text lpszCarColor{};
    Text lpszReserve1{};
    Text lpszReserve2{};
    Text lpszReserve3{};
};

// NSyncWriteVehicleInfo: as NWriteVehicleInfo, with the pictures attached.
struct NSyncWriteVehicleInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszRedLightBeginTime{};
    Text lpszRedLightLast{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimitSpeed = 0;
    std::int32_t lMiniLimitSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text lpszLicenseColor{};
    Text lpszCarType{};
    Text lpszPicLocalPath1{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath2{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath3{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath4{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath5{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath6{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath7{};      // a file to attach; unused: "", not absent
    Text lpszPicRemotePath{};
    Text lpszViolate{};
    Text lpszSendType{};
    Text lpszCarColor{};
    Text lpszReserve1{};
    Text lpszReserve2{};
    Text lpszReserve3{};
};

// writeMobileEPVInfo: a mobile enforcement record with six pictures and a video attached; refuses
// absent texts ("2100^<name>").
struct writeMobileEPVInfo {
    Text lpszDeviceId{};
    Text lpszVehicleId{};
    Text lpszDeviceType{};
    Text lpszDirectionId{};
    Text lpszDirectionName{};
    Text lpszDriveWayId{};
    Text lpszLicense{};
    Text lpszLicenseType{};
    Text lpszPassDateTime{};
    Text lpszRedLightBeginTime{};
    Text lpszRedLightLast{};
    Text lpszVioPlaceId{};
    Text lpszVioPlaceName{};
    std::int32_t lSpeed = 0;
    std::int32_t lLargeLimitSpeed = 0;
    std::int32_t lMiniLimitSpeed = 0;
    Text lpszViolationType{};
    Text lpszViolationType2{};
    std::int32_t lCarLength = 0;
    Text lpszLicenseColor{};
    Text lpszCarType{};
    Text lpszPicLocalPath1{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath2{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath3{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath4{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath5{};      // a file to attach; unused: "", not absent
    Text lpszPicLocalPath6{};      // a file to attach; unused: "", not absent
    Text lpszVideoLocalPath1{};    // a file to attach; unused: "", not absent
    Text lpszPicRemotePath{};
    Text lpszViolate{};
    Text lpszSendType{};
    Text lpszCollectDept{};
    Text lpszDataSrc{};
    std::int32_t lRoadKLMS = 0;
    std::int32_t lRoadMs = 0;
    Text lpszCarColor{};
    Text lpszPoliceID{};
    Text lpszAdminDivisions{};
    Text lpszMobileNO{};
    Text lpszXieJingID{};
    Text lpszXieJingName{};
    Text lpszChaoGaoDanID{};
    Text lpszReserve1{};
    Text lpszReserve2{};
    Text lpszReserve3{};
};
}  // namespace korvane
