// method_table.hpp - the method table of _DKorvane written out by hand from the component's
// published interface, independent of the library's rows (src/operations/operations.def): the
// Windows client checks the registered type library and GetIDsOfNames against it. A parameter
// whose name is "l" and a capital letter is a long; every other one is a text.
#pragma once

namespace korvane::wintest {

// Holds the expected shape of an automation interface as constant data, one entry per method, so
// that a check can look a method up by name, compare its number and walk its parameters in order.
// Each parameter list is a single string to be split at the blanks, and the type of a parameter
// follows from its name alone. Most of the long vehicle lists share one macro for their common
// beginning, which is undefined again at the end so that it does not leak into files that include
// this one.
struct PublishedMethod {
    int dispid;
    const char *name;
    // Empty for a method without parameters. The third character matters as little as the name's
    // length: "lCarLength" is a long, while "lpszLicense" and "lbszVioPlaceID" are texts because a
    // small letter follows the "l".
    const char *parameters;  // in the order the host passes them, separated by blanks
};

// The 26 leading parameters, four of them longs, that six of the methods have in common. The blank
// after the last name is needed: adjacent literals are joined as they stand, so without it
// "lpszPicRemotePath" and "lpszViolate" would become one name. WriteVehicleInfo thus has 26 + 2 =
// 28 parameters.
#define KV_VEHICLE_LIST                                                                            \
    "lpszDeviceId lpszVehicleId lpszDeviceType lpszDirectionId lpszDriveWayId lpszLicense "        \
    "lpszLicenseType lpszPassDateTime lpszRedLightBeginTime lpszRedLightLast lSpeed "              \
    "lLargeLimitSpeed lMiniLimitSpeed lpszViolationType lpszViolationType2 lCarLength "            \
    "lpszLicenseColor lpszCarType lpszPicLocalPath1 lpszPicLocalPath2 lpszPicLocalPath3 "          \
    "lpszPicLocalPath4 lpszPicLocalPath5 lpszPicLocalPath6 lpszPicLocalPath7 lpszPicRemotePath "

// The entries run by rising dispid, with AboutBox and its negative number last. WriteMoveEPVInfo
// and writeMobileEPVInfo spell out their lists because they differ from the shared one in the
// middle, not just at the end. Keep the spelling of each name, the small first letter of
// writeMobileEPVInfo included.
inline constexpr PublishedMethod kPublishedMethods[] = {
    {1, "CloseTrans", ""},
    {2, "QuerySyncTime", ""},
    {3, "QueryLimitSpeed", "lpszDeviceId lpszDirectId lpszCarType"},
    {4, "WriteDeviceStatus",
     "lpszDeviceId lpszTime lpszVehDetectorStatus lpszVideoDeviceStatus lpszGatherCardStatus "
     "lpszNetworkStatus lpszTemperature"},
    {5, "InitTrans", "lpszDeviceId lpszDeviceKey"},
    {6, "WriteVehicleInfo", KV_VEHICLE_LIST "lpszViolate lpszSendType"},
    {7, "WriteFlux", "lpszDeviceId lpszDirectId byDriveWayId lpszPeriodBegin lpszPeriodEnd lFlux"},
    {8, "SyncWriteVehicleInfo", KV_VEHICLE_LIST "lpszViolate lpszSendType"},
    {9, "QueryViolateSpeed", "lpszDeviceId lpszDirectId lpszCarType"},
    {10, "WriteAlarmInfo",
     "lpszDeviceId lpszDirectionId lpszDircName lpszLicense lpszLicenseType lpszPassDateTime "
     "lpszPicRemotePath1 lpszPicRemotePath2 lpszPicRemotePath3 lpszPicRemotePath4 lpszPicRemotePath5 "
     "lpszPicRemotePath6 lpszPicRemotePath7 lpszAlarmDateTime lpszBriefCaseDescript lpszSuspType "
     "lpszSuspNo lpszAlarmLevel lpszPlaceId lpszPlaceName lpszReserve1 lpszReserve2 lpszReserve3"},
    {11, "WriteMoveEPVInfo",
     "lpszDeviceId lpszVehicleId lpszDeviceType lpszDirectionId lpszDriveWayId lpszLicense "
     "lpszLicenseType lpszPassDateTime lbszVioPlaceID lbszVioPlaceName lSpeed lLargeLimSpeed "
     "lMiniLimSpeed lpszViolationType lpszViolationType2 lCarLength byLicenseColor byCarType "
     "lpszPicLocalPath1 lpszPicLocalPath2 lpszPicLocalPath3 lpszPicLocalPath4 lpszPicLocalPath5 "
     "lpszPicLocalPath6 lpszPicLocalPath7 lpszPicRemotePath lpszViolate lpszSendType"},
    {12, "WriteEnvStatus", "lpszEnvId lpszEnvTarget lpszEnvType lpszDeviceKey"},
    {13, "NWriteDeviceStatus",
     "lpszDeviceId lpszVehDetectorStatus lpszVideoDeviceStatus lpszGatherCardStatus lpszTemperature "
     "lpszReserveOne lpszReserveTwo lpszReserveThree"},
    {14, "WriteEPVBaseInfo", KV_VEHICLE_LIST "lpszSendType"},
    {15, "WriteVioInfo",
     KV_VEHICLE_LIST "lpszSendType lpszVioPlaceId lpszVioPlaceName lpszReserve1 lpszReserve2 lpszReserve3"},
    {16, "NWriteVehicleInfo",
     KV_VEHICLE_LIST "lpszViolate lpszSendType lpszCarColor lpszReserve1 lpszReserve2 lpszReserve3"},
    {17, "NSyncWriteVehicleInfo",
     KV_VEHICLE_LIST "lpszViolate lpszSendType lpszCarColor lpszReserve1 lpszReserve2 lpszReserve3"},
    {18, "writeMobileEPVInfo",
     "lpszDeviceId lpszVehicleId lpszDeviceType lpszDirectionId lpszDirectionName lpszDriveWayId "
     "lpszLicense lpszLicenseType lpszPassDateTime lpszRedLightBeginTime lpszRedLightLast "
     "lpszVioPlaceId lpszVioPlaceName lSpeed lLargeLimitSpeed lMiniLimitSpeed lpszViolationType "
     "lpszViolationType2 lCarLength lpszLicenseColor lpszCarType lpszPicLocalPath1 lpszPicLocalPath2 "
     "lpszPicLocalPath3 lpszPicLocalPath4 lpszPicLocalPath5 lpszPicLocalPath6 lpszVideoLocalPath1 "
     "lpszPicRemotePath lpszViolate lpszSendType lpszCollectDept lpszDataSrc lRoadKLMS lRoadMs "
     "lpszCarColor lpszPoliceID lpszAdminDivisions lpszMobileNO lpszXieJingID lpszXieJingName "
     "lpszChaoGaoDanID lpszReserve1 lpszReserve2 lpszReserve3"},
    {-552, "AboutBox", ""},
};

#undef KV_VEHICLE_LIST

}  // namespace korvane::wintest
