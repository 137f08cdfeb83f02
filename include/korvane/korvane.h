/* korvane/korvane.h - the C interface of the agent: create an agent, call its operations
 * by dispatch identifier or by name, free what it returns; and the module's entry points
 * (registration, class objects) for hosts that load it as a component.
 *
 * Compiles as C99 and as C++. No exception and no C++ type crosses this boundary: every
 * function reports through its result text or a 32-bit status (0 is success; the failure
 * statuses are those of korvane/status.hpp, e.g. 0x80020003 for an unknown DISPID).
 *
 * Texts are NUL-terminated bytes in the agent's code page (UTF-8 unless the "code_page"
 * option says otherwise). A NULL text argument is an absent text, which is not the same as
 * an empty one. Every text the library returns is freed with korvane_string_free.
 *
 * An agent is used from one thread at a time; separate agents share nothing. */
#ifndef KORVANE_KORVANE_H
#define KORVANE_KORVANE_H

#include <stddef.h>
#include <stdint.h>

/* --- Version ---------------------------------------------------------------------------- */

/* The release of the library these declarations belong to (the CMake package's and the
 * pkg-config files' version; the build refuses a project version that differs). The library
 * loaded at run time says its own with korvane_version(). KORVANE_VERSION_NUMBER is
 * MAJOR * 10000 + MINOR * 100 + PATCH, for #if comparisons. */
#define KORVANE_VERSION_MAJOR 0
#define KORVANE_VERSION_MINOR 1
#define KORVANE_VERSION_PATCH 0
#define KORVANE_VERSION "0.1.0"
#define KORVANE_VERSION_NUMBER \
    (KORVANE_VERSION_MAJOR * 10000 + KORVANE_VERSION_MINOR * 100 + KORVANE_VERSION_PATCH)

#if defined(KORVANE_BUILDING) && defined(__GNUC__)
#define KORVANE_API __attribute__((visibility("default")))
#else
#define KORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- Types ------------------------------------------------------------------------------ */

typedef struct korvane_agent korvane_agent;                 /* one agent object */
typedef struct korvane_property_page korvane_property_page; /* the control's property page */

/* One argument of korvane_invoke. */
enum { KORVANE_ARG_TEXT = 1, KORVANE_ARG_LONG = 2 };
typedef struct korvane_arg {
    int32_t type;     /* KORVANE_ARG_TEXT or KORVANE_ARG_LONG */
    const char *text; /* for a text: NUL-terminated, code page bytes; NULL is an absent text */
    int32_t value;    /* for a long */
} korvane_arg;

/* One argument of korvane_call_named: the parameter's name as the method table spells it
 * ("lpszDeviceId", "lSpeed", "byDriveWayId") and its value. */
typedef struct korvane_named_arg {
    const char *name;
    korvane_arg value;
} korvane_named_arg;

/* How the last call of an agent ended (korvane_agent_last_outcome). */
enum {
    KORVANE_OUTCOME_NONE = 0,     /* no call yet */
    KORVANE_OUTCOME_ANSWERED = 1, /* the result text is the service's reply */
    KORVANE_OUTCOME_REFUSED = 2,  /* an absent argument or an empty device key; nothing sent */
    KORVANE_OUTCOME_FAILED = 3,   /* the request could not be made, sent or read */
    KORVANE_OUTCOME_REJECTED = 4  /* the service answered, but the agent rejected the answer:
                                   * a login reply whose session id is not all digits (1103) */
};

/* Progress of an upload that attaches files: bytes of the request body sent, and in all. */
typedef void (*korvane_progress_callback)(uint64_t sent, uint64_t total, void *user);

/* One block of a call's trace, in the manner of `curl -v`: `kind` is "info" (lines "* ...":
 * URL, transport, DIME records, timings, a failure), "request-head" (lines "> ..."),
 * "request" (the envelope), "reply-head" (lines "< ...") or "reply" (the reply's body);
 * `text` holds `length` bytes and is valid during the call only. Session ids are masked. */
typedef void (*korvane_trace_callback)(const char *kind, const char *text, size_t length, void *user);

/* Shows a dialog and returns when the user has closed it. `lines` and `buttons` are
 * NULL-terminated arrays (the default button first); all of it is valid during the call. */
typedef void (*korvane_dialog_presenter)(const char *title, const char *const *lines,
                                         const char *const *buttons, void *user);

/* A 128-bit class, interface or library identifier. */
typedef struct korvane_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} korvane_guid;

/* Initialisers of the fixed identifiers: static const korvane_guid c = KORVANE_CLSID_CONTROL; */
#define KORVANE_CLSID_CONTROL /* {F9133207-EC8F-4783-90CC-9F3BCB772115} CKorvaneCtrl */ \
    {0xF9133207u, 0xEC8Fu, 0x4783u, {0x90u, 0xCCu, 0x9Fu, 0x3Bu, 0xCBu, 0x77u, 0x21u, 0x15u}}
#define KORVANE_CLSID_PROPERTY_PAGE /* {11DA1743-B152-491F-9A75-26DB815DBB2A} CKorvanePropPage */ \
    {0x11DA1743u, 0xB152u, 0x491Fu, {0x9Au, 0x75u, 0x26u, 0xDBu, 0x81u, 0x5Du, 0xBBu, 0x2Au}}
#define KORVANE_LIBID /* {C1E68792-2D23-4C83-8D69-A65E20C9F5F6} KORVANELib 3.6 */ \
    {0xC1E68792u, 0x2D23u, 0x4C83u, {0x8Du, 0x69u, 0xA6u, 0x5Eu, 0x20u, 0xC9u, 0xF5u, 0xF6u}}
#define KORVANE_IID_DISPATCH /* {E3DA69E5-A0FB-424F-9A1F-5536A223D692} _DKorvane */ \
    {0xE3DA69E5u, 0xA0FBu, 0x424Fu, {0x9Au, 0x1Fu, 0x55u, 0x36u, 0xA2u, 0x23u, 0xD6u, 0x92u}}
#define KORVANE_IID_EVENTS /* {055B5529-D44A-4160-AEF2-4491BFAF86B8} _DKorvaneEvents */ \
    {0x055B5529u, 0xD44Au, 0x4160u, {0xAEu, 0xF2u, 0x44u, 0x91u, 0xBFu, 0xAFu, 0x86u, 0xB8u}}
/* The interfaces DllGetClassObject hands out: the class object's own, and the base one. */
#define KORVANE_IID_CLASS_FACTORY /* {00000001-0000-0000-C000-000000000046} */ \
    {0x00000001u, 0x0000u, 0x0000u, {0xC0u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x46u}}
#define KORVANE_IID_UNKNOWN /* {00000000-0000-0000-C000-000000000046} */ \
    {0x00000000u, 0x0000u, 0x0000u, {0xC0u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x46u}}

/* A class object (factory), as DllGetClassObject hands it out, holding one reference.
 * create_instance makes a korvane_agent (control class; free it with korvane_agent_free) or
 * a korvane_property_page (property page class; korvane_property_page_free). lock_server
 * with a non-zero `lock` keeps the module loaded until a matching call with 0. */
typedef struct korvane_class_object korvane_class_object;
typedef struct korvane_class_object_vtbl {
    uint32_t (*add_ref)(korvane_class_object *self);
    uint32_t (*release)(korvane_class_object *self);
    int32_t (*create_instance)(korvane_class_object *self, void **object);
    int32_t (*lock_server)(korvane_class_object *self, int32_t lock);
} korvane_class_object_vtbl;
struct korvane_class_object {
    const korvane_class_object_vtbl *vtbl;
};

/* --- Dispatch identifiers, statuses, versions and device keys ------------------------------ */

/* The fixed dispatch identifier of every method, for korvane_invoke, and of AboutBox. The
 * build checks them against the operation table. */
enum {
    KORVANE_DISPID_CloseTrans            = 1,
    KORVANE_DISPID_QuerySyncTime         = 2,
    KORVANE_DISPID_QueryLimitSpeed       = 3,
    KORVANE_DISPID_WriteDeviceStatus     = 4,
    KORVANE_DISPID_InitTrans             = 5,
    KORVANE_DISPID_WriteVehicleInfo      = 6,
    KORVANE_DISPID_WriteFlux             = 7,
    KORVANE_DISPID_SyncWriteVehicleInfo  = 8,
    KORVANE_DISPID_QueryViolateSpeed     = 9,
    KORVANE_DISPID_WriteAlarmInfo        = 10,
    KORVANE_DISPID_WriteMoveEPVInfo      = 11,
    KORVANE_DISPID_WriteEnvStatus        = 12,
    KORVANE_DISPID_NWriteDeviceStatus    = 13,
    KORVANE_DISPID_WriteEPVBaseInfo      = 14,
    KORVANE_DISPID_WriteVioInfo          = 15,
    KORVANE_DISPID_NWriteVehicleInfo     = 16,
    KORVANE_DISPID_NSyncWriteVehicleInfo = 17,
    KORVANE_DISPID_writeMobileEPVInfo    = 18,
    KORVANE_DISPID_AboutBox = -552
};

/* Statuses, as the int32_t the functions return (korvane_agent_last_status gives the same
 * number as a uint32_t). The numbers follow the Windows family; a failure error text carries
 * the status's message. Kept equal to korvane/status.hpp by the build. */
#define KORVANE_STATUS_(n) ((int32_t)(n))
#define KORVANE_S_OK KORVANE_STATUS_(0x00000000u)
#define KORVANE_S_FALSE KORVANE_STATUS_(0x00000001u)                 /* "no" of DllCanUnloadNow */
/* General */
#define KORVANE_E_NO_INTERFACE KORVANE_STATUS_(0x80004002u)
#define KORVANE_E_NO_OBJECT KORVANE_STATUS_(0x80004003u)             /* NULL pointer; no RPC result */
#define KORVANE_E_OUT_OF_MEMORY KORVANE_STATUS_(0x8007000Eu)
#define KORVANE_E_INVALID_ARGUMENT KORVANE_STATUS_(0x80070057u)      /* unknown option, bad value */
#define KORVANE_E_INVALID_DATA KORVANE_STATUS_(0x8007000Du)          /* not for XML 1.0; bad state */
#define KORVANE_E_NO_UNICODE_TRANSLATION KORVANE_STATUS_(0x80070459u) /* not a text of the code page */
#define KORVANE_E_INVALID_CODE_PAGE KORVANE_STATUS_(0x80070457u)
/* Files attached to a request */
#define KORVANE_E_FILE_NOT_FOUND KORVANE_STATUS_(0x80070002u)
#define KORVANE_E_PATH_NOT_FOUND KORVANE_STATUS_(0x80070003u)
#define KORVANE_E_ACCESS_DENIED KORVANE_STATUS_(0x80070005u)
#define KORVANE_E_NOT_REGULAR_FILE KORVANE_STATUS_(0x8007010Bu)
#define KORVANE_E_FILE_CHANGED KORVANE_STATUS_(0x800703EEu)          /* grew or shrank while sent */
#define KORVANE_E_READ_FAULT KORVANE_STATUS_(0x8007001Eu)
#define KORVANE_E_FILE_TOO_LARGE KORVANE_STATUS_(0x80070216u)        /* more than the system can take */
/* Transport */
#define KORVANE_E_TIMED_OUT KORVANE_STATUS_(0x80072EE2u)
#define KORVANE_E_TRANSPORT_FAILURE KORVANE_STATUS_(0x80072EE4u)
#define KORVANE_E_INVALID_URL KORVANE_STATUS_(0x80072EE5u)
#define KORVANE_E_UNSUPPORTED_SCHEME KORVANE_STATUS_(0x80072EE6u)
#define KORVANE_E_NAME_NOT_RESOLVED KORVANE_STATUS_(0x80072EE7u)
#define KORVANE_E_CANNOT_CONNECT KORVANE_STATUS_(0x80072EFDu)
#define KORVANE_E_CONNECTION_RESET KORVANE_STATUS_(0x80072EFEu)
#define KORVANE_E_PROXY_FAILURE KORVANE_STATUS_(0x80072F30u)
#define KORVANE_E_INVALID_SERVER_RESPONSE KORVANE_STATUS_(0x80072F78u)
#define KORVANE_E_TLS_FAILURE KORVANE_STATUS_(0x80072F8Fu)
/* Replies */
#define KORVANE_E_REPLY_TOO_LARGE KORVANE_STATUS_(0x800700DFu)
#define KORVANE_E_MALFORMED_XML KORVANE_STATUS_(0xC00CE556u)
#define KORVANE_E_DOCTYPE_REFUSED KORVANE_STATUS_(0xC00CE569u)
#define KORVANE_E_NOT_SOAP KORVANE_STATUS_(0xC00CE558u)              /* XML, but no SOAP envelope */
#define KORVANE_E_SOAP_FAULT KORVANE_STATUS_(0x80020009u)
#define KORVANE_E_HTTP_STATUS_BASE KORVANE_STATUS_(0x80190000u)      /* + the HTTP status code */
/* Dispatch */
#define KORVANE_E_UNKNOWN_DISPID KORVANE_STATUS_(0x80020003u)
#define KORVANE_E_TYPE_MISMATCH KORVANE_STATUS_(0x80020005u)
#define KORVANE_E_BAD_PARAM_COUNT KORVANE_STATUS_(0x8002000Eu)
#define KORVANE_E_UNKNOWN_NAME KORVANE_STATUS_(0x80020006u)         /* korvane_call_named */
/* Registration and class objects */
#define KORVANE_E_SELFREG_TYPELIB KORVANE_STATUS_(0x80040200u)
#define KORVANE_E_SELFREG_CLASS KORVANE_STATUS_(0x80040201u)
#define KORVANE_E_CLASS_NOT_AVAILABLE KORVANE_STATUS_(0x80040111u)
#define KORVANE_E_CLASS_NOT_REGISTERED KORVANE_STATUS_(0x80040154u)
#define KORVANE_E_BAD_CLASS_STRING KORVANE_STATUS_(0x800401F3u)
#define KORVANE_E_MODULE_NOT_FOUND KORVANE_STATUS_(0x800401F8u)

/* The version of the device interface this library implements (type library KORVANELib,
 * dispatch interface _DKorvane, persistence stamp 0x00030006). */
#define KORVANE_INTERFACE_VERSION_MAJOR 3
#define KORVANE_INTERFACE_VERSION_MINOR 6

/* This library's own release, "MAJOR.MINOR.PATCH" (the shared library's SONAME carries its
 * major), and the interface version it implements, "3.6". Static texts: never freed. */
KORVANE_API const char *korvane_version(void);
KORVANE_API const char *korvane_interface_version(void);

/* The device key that carries `endpoint_url` under `base` (0x5A is the usual one): the base
 * and then each byte plus the base, as upper-case hex pairs. NULL for a NULL URL or when
 * memory is exhausted; free it with korvane_string_free. */
KORVANE_API char *korvane_encode_device_key(const char *endpoint_url, uint8_t base);
/* The endpoint URL a device key carries, as the agent reads it (it never fails: a malformed
 * piece only changes the bytes). The text may hold zero bytes; when `length` is not NULL it
 * receives the number of bytes before the final NUL. NULL key: as an empty key. NULL only
 * when memory is exhausted; free it with korvane_string_free. */
KORVANE_API char *korvane_decode_device_key(const char *key, size_t *length);

/* --- Agents ------------------------------------------------------------------------------ */

KORVANE_API korvane_agent *korvane_agent_new(void);        /* NULL only when memory is exhausted */
KORVANE_API void korvane_agent_free(korvane_agent *agent); /* NULL is fine; sends nothing */

/* 0, or a status for an unknown name or a bad value (the option is then unchanged). Names:
 * "code_page" (iconv name of an 8-bit code page, "UTF-8" by default), "diagnostic_log" (file
 * rejected login session ids are appended to; "" writes none), "ca_bundle", "proxy"
 * ("http://host[:port]"), "proxy_credentials", "transport" ("auto": the agent's own for plain
 * http without a proxy, libcurl otherwise; "curl": libcurl always), "trace_format" ("pretty":
 * envelopes indented, or "raw"). */
KORVANE_API int32_t korvane_agent_set_option(korvane_agent *agent, const char *name,
                                             const char *value);
/* Installs (or, with NULL, removes) the upload progress callback / the dialog presenter.
 * Without a presenter AboutBox shows nothing. */
KORVANE_API void korvane_agent_set_progress(korvane_agent *agent,
                                            korvane_progress_callback callback, void *user);
KORVANE_API void korvane_agent_set_dialog_presenter(korvane_agent *agent,
                                                    korvane_dialog_presenter presenter, void *user);
/* Installs (or, with NULL, removes) the trace callback, called on the thread of the call. */
KORVANE_API void korvane_agent_set_trace(korvane_agent *agent, korvane_trace_callback callback, void *user);

/* How the last call ended (KORVANE_OUTCOME_...), and the status of its failure (else 0). */
KORVANE_API int32_t korvane_agent_last_outcome(const korvane_agent *agent);
KORVANE_API uint32_t korvane_agent_last_status(const korvane_agent *agent);

/* Saves the agent's persistent state (the version stamp 0x00030006; never the session id or
 * the endpoint URL) into *state, *size bytes, to free with korvane_string_free; loads one.
 * Both return 0 or a status (0x8007000D for a state that is not one). */
KORVANE_API int32_t korvane_agent_save(const korvane_agent *agent, char **state, size_t *size);
KORVANE_API int32_t korvane_agent_load(korvane_agent *agent, const char *state, size_t size);

KORVANE_API void korvane_string_free(char *text); /* NULL is fine */

/* --- Calls by dispatch identifier ------------------------------------------------------- */

/* Calls the method `dispid` with `nargs` arguments in parameter order. Returns 0 and sets
 * *result to the result text (NULL for AboutBox), or a dispatch status and sets *result to
 * NULL: 0x80020003 unknown DISPID, 0x8002000E wrong argument count, 0x80020005 an argument
 * of the wrong type (a long for a text or the reverse), 0x8007000E memory exhausted for the
 * copy of the result text (memory exhausted anywhere in the call itself gives the failure
 * text "<code>99^" and the message for 0x8007000E instead). */
KORVANE_API int32_t korvane_invoke(korvane_agent *agent, int32_t dispid, const korvane_arg *args,
                                   size_t nargs, char **result);

/* --- Calls with every argument named ------------------------------------------------------
 * Calls the operation `method` (its exact name, "SyncWriteVehicleInfo") with `nargs`
 * arguments, each given by its parameter's name, in any order. A text left out is absent
 * (refused by the operations that refuse absent texts, sent empty by the others), as is a
 * NULL text; a long left out is 0. An unused picture slot is "" (nothing attached), never
 * left out or NULL. The request is the one korvane_<Method> sends with the same values.
 * Returns 0 and sets *result to the result text; or, sending nothing, a status and sets
 * *result to a text naming what is wrong (free it too), e.g. "WriteFlux has no parameter
 * lpszDriveWay": 0x80020006 (KORVANE_E_UNKNOWN_NAME) for an operation or a parameter name
 * that is not the method's, 0x80070057 for a parameter given twice, 0x80020005 for a text
 * given to a long or the reverse; 0x80004003 for a NULL agent, method, name or result. Memory
 * exhausted: as korvane_invoke (*result NULL). */
KORVANE_API int32_t korvane_call_named(korvane_agent *agent, const char *method,
                                       const korvane_named_arg *args, size_t nargs, char **result);

/* --- Typed calls: one function per method -----------------------------------------------
 * korvane_<Method>(agent, parameters in order): texts as const char * (NULL is absent), longs
 * as int32_t. Returns the result text, to free with korvane_string_free; NULL only when memory
 * is exhausted for that copy (or agent is NULL). The
 * build checks these prototypes against the operation table. */
KORVANE_API char *korvane_CloseTrans(korvane_agent *agent);
KORVANE_API char *korvane_QuerySyncTime(korvane_agent *agent);
KORVANE_API char *korvane_QueryLimitSpeed(korvane_agent *agent, const char *lpszDeviceId,
                                          const char *lpszDirectId, const char *lpszCarType);
KORVANE_API char *korvane_WriteDeviceStatus(korvane_agent *agent, const char *lpszDeviceId,
                                            const char *lpszTime, const char *lpszVehDetectorStatus,
                                            const char *lpszVideoDeviceStatus,
                                            const char *lpszGatherCardStatus,
                                            const char *lpszNetworkStatus,
                                            const char *lpszTemperature);
KORVANE_API char *korvane_InitTrans(korvane_agent *agent, const char *lpszDeviceId,
                                    const char *lpszDeviceKey);
KORVANE_API char *korvane_WriteVehicleInfo(korvane_agent *agent, const char *lpszDeviceId,
                                           const char *lpszVehicleId, const char *lpszDeviceType,
                                           const char *lpszDirectionId, const char *lpszDriveWayId,
                                           const char *lpszLicense, const char *lpszLicenseType,
                                           const char *lpszPassDateTime,
                                           const char *lpszRedLightBeginTime,
                                           const char *lpszRedLightLast, int32_t lSpeed,
                                           int32_t lLargeLimitSpeed, int32_t lMiniLimitSpeed,
                                           const char *lpszViolationType,
                                           const char *lpszViolationType2, int32_t lCarLength,
                                           const char *lpszLicenseColor, const char *lpszCarType,
                                           const char *lpszPicLocalPath1,
                                           const char *lpszPicLocalPath2,
                                           const char *lpszPicLocalPath3,
                                           const char *lpszPicLocalPath4,
                                           const char *lpszPicLocalPath5,
                                           const char *lpszPicLocalPath6,
                                           const char *lpszPicLocalPath7,
                                           const char *lpszPicRemotePath, const char *lpszViolate,
                                           const char *lpszSendType);
KORVANE_API char *korvane_WriteFlux(korvane_agent *agent, const char *lpszDeviceId,
                                    const char *lpszDirectId, const char *byDriveWayId,
                                    const char *lpszPeriodBegin, const char *lpszPeriodEnd,
                                    int32_t lFlux);
KORVANE_API char *korvane_SyncWriteVehicleInfo(korvane_agent *agent, const char *lpszDeviceId,
                                               const char *lpszVehicleId,
                                               const char *lpszDeviceType,
                                               const char *lpszDirectionId,
                                               const char *lpszDriveWayId, const char *lpszLicense,
                                               const char *lpszLicenseType,
                                               const char *lpszPassDateTime,
                                               const char *lpszRedLightBeginTime,
                                               const char *lpszRedLightLast, int32_t lSpeed,
                                               int32_t lLargeLimitSpeed, int32_t lMiniLimitSpeed,
                                               const char *lpszViolationType,
                                               const char *lpszViolationType2, int32_t lCarLength,
                                               const char *lpszLicenseColor,
                                               const char *lpszCarType,
                                               const char *lpszPicLocalPath1, /* unused: "", not NULL (refused) */
                                               const char *lpszPicLocalPath2, /* unused: "", not NULL (refused) */
                                               const char *lpszPicLocalPath3, /* unused: "", not NULL (refused) */
                                               const char *lpszPicLocalPath4, /* unused: "", not NULL (refused) */
                                               const char *lpszPicLocalPath5, /* unused: "", not NULL (refused) */
                                               const char *lpszPicLocalPath6, /* unused: "", not NULL (refused) */
                                               const char *lpszPicLocalPath7, /* unused: "", not NULL (refused) */
                                               const char *lpszPicRemotePath,
                                               const char *lpszViolate, const char *lpszSendType);
KORVANE_API char *korvane_QueryViolateSpeed(korvane_agent *agent, const char *lpszDeviceId,
                                            const char *lpszDirectId, const char *lpszCarType);
KORVANE_API char *korvane_WriteAlarmInfo(korvane_agent *agent, const char *lpszDeviceId,
                                         const char *lpszDirectionId, const char *lpszDircName,
                                         const char *lpszLicense, const char *lpszLicenseType,
                                         const char *lpszPassDateTime,
                                         const char *lpszPicRemotePath1,
                                         const char *lpszPicRemotePath2,
                                         const char *lpszPicRemotePath3,
                                         const char *lpszPicRemotePath4,
                                         const char *lpszPicRemotePath5,
                                         const char *lpszPicRemotePath6,
                                         const char *lpszPicRemotePath7,
                                         const char *lpszAlarmDateTime,
                                         const char *lpszBriefCaseDescript,
                                         const char *lpszSuspType, const char *lpszSuspNo,
                                         const char *lpszAlarmLevel, const char *lpszPlaceId,
                                         const char *lpszPlaceName, const char *lpszReserve1,
                                         const char *lpszReserve2, const char *lpszReserve3);
KORVANE_API char *korvane_WriteMoveEPVInfo(korvane_agent *agent, const char *lpszDeviceId,
                                           const char *lpszVehicleId, const char *lpszDeviceType,
                                           const char *lpszDirectionId, const char *lpszDriveWayId,
                                           const char *lpszLicense, const char *lpszLicenseType,
                                           const char *lpszPassDateTime, const char *lbszVioPlaceID,
                                           const char *lbszVioPlaceName, int32_t lSpeed,
                                           int32_t lLargeLimSpeed, int32_t lMiniLimSpeed,
                                           const char *lpszViolationType,
                                           const char *lpszViolationType2, int32_t lCarLength,
                                           const char *byLicenseColor, const char *byCarType,
                                           const char *lpszPicLocalPath1,
                                           const char *lpszPicLocalPath2,
                                           const char *lpszPicLocalPath3,
                                           const char *lpszPicLocalPath4,
                                           const char *lpszPicLocalPath5,
                                           const char *lpszPicLocalPath6,
                                           const char *lpszPicLocalPath7,
                                           const char *lpszPicRemotePath, const char *lpszViolate,
                                           const char *lpszSendType);
KORVANE_API char *korvane_WriteEnvStatus(korvane_agent *agent, const char *lpszEnvId,
                                         const char *lpszEnvTarget, const char *lpszEnvType,
                                         const char *lpszDeviceKey);
KORVANE_API char *korvane_NWriteDeviceStatus(korvane_agent *agent, const char *lpszDeviceId,
                                             const char *lpszVehDetectorStatus,
                                             const char *lpszVideoDeviceStatus,
                                             const char *lpszGatherCardStatus,
                                             const char *lpszTemperature,
                                             const char *lpszReserveOne, const char *lpszReserveTwo,
                                             const char *lpszReserveThree);
KORVANE_API char *korvane_WriteEPVBaseInfo(korvane_agent *agent, const char *lpszDeviceId,
                                           const char *lpszVehicleId, const char *lpszDeviceType,
                                           const char *lpszDirectionId, const char *lpszDriveWayId,
                                           const char *lpszLicense, const char *lpszLicenseType,
                                           const char *lpszPassDateTime,
                                           const char *lpszRedLightBeginTime,
                                           const char *lpszRedLightLast, int32_t lSpeed,
                                           int32_t lLargeLimitSpeed, int32_t lMiniLimitSpeed,
                                           const char *lpszViolationType,
                                           const char *lpszViolationType2, int32_t lCarLength,
                                           const char *lpszLicenseColor, const char *lpszCarType,
                                           const char *lpszPicLocalPath1,
                                           const char *lpszPicLocalPath2,
                                           const char *lpszPicLocalPath3,
                                           const char *lpszPicLocalPath4,
                                           const char *lpszPicLocalPath5,
                                           const char *lpszPicLocalPath6,
                                           const char *lpszPicLocalPath7,
                                           const char *lpszPicRemotePath, const char *lpszSendType);
KORVANE_API char *korvane_WriteVioInfo(korvane_agent *agent, const char *lpszDeviceId,
                                       const char *lpszVehicleId, const char *lpszDeviceType,
                                       const char *lpszDirectionId, const char *lpszDriveWayId,
                                       const char *lpszLicense, const char *lpszLicenseType,
                                       const char *lpszPassDateTime,
                                       const char *lpszRedLightBeginTime,
                                       const char *lpszRedLightLast, int32_t lSpeed,
                                       int32_t lLargeLimitSpeed, int32_t lMiniLimitSpeed,
                                       const char *lpszViolationType,
                                       const char *lpszViolationType2, int32_t lCarLength,
                                       const char *lpszLicenseColor, const char *lpszCarType,
                                       const char *lpszPicLocalPath1, const char *lpszPicLocalPath2,
                                       const char *lpszPicLocalPath3, const char *lpszPicLocalPath4,
                                       const char *lpszPicLocalPath5, const char *lpszPicLocalPath6,
                                       const char *lpszPicLocalPath7, const char *lpszPicRemotePath,
                                       const char *lpszSendType, const char *lpszVioPlaceId,
                                       const char *lpszVioPlaceName, const char *lpszReserve1,
                                       const char *lpszReserve2, const char *lpszReserve3);
KORVANE_API char *korvane_NWriteVehicleInfo(korvane_agent *agent, const char *lpszDeviceId,
                                            const char *lpszVehicleId, const char *lpszDeviceType,
                                            const char *lpszDirectionId, const char *lpszDriveWayId,
                                            const char *lpszLicense, const char *lpszLicenseType,
                                            const char *lpszPassDateTime,
                                            const char *lpszRedLightBeginTime,
                                            const char *lpszRedLightLast, int32_t lSpeed,
                                            int32_t lLargeLimitSpeed, int32_t lMiniLimitSpeed,
                                            const char *lpszViolationType,
                                            const char *lpszViolationType2, int32_t lCarLength,
                                            const char *lpszLicenseColor, const char *lpszCarType,
                                            const char *lpszPicLocalPath1,
                                            const char *lpszPicLocalPath2,
                                            const char *lpszPicLocalPath3,
                                            const char *lpszPicLocalPath4,
                                            const char *lpszPicLocalPath5,
                                            const char *lpszPicLocalPath6,
                                            const char *lpszPicLocalPath7,
                                            const char *lpszPicRemotePath, const char *lpszViolate,
                                            const char *lpszSendType, const char *lpszCarColor,
                                            const char *lpszReserve1, const char *lpszReserve2,
                                            const char *lpszReserve3);
KORVANE_API char *korvane_NSyncWriteVehicleInfo(korvane_agent *agent, const char *lpszDeviceId,
                                                const char *lpszVehicleId,
                                                const char *lpszDeviceType,
                                                const char *lpszDirectionId,
                                                const char *lpszDriveWayId, const char *lpszLicense,
                                                const char *lpszLicenseType,
                                                const char *lpszPassDateTime,
                                                const char *lpszRedLightBeginTime,
                                                const char *lpszRedLightLast, int32_t lSpeed,
                                                int32_t lLargeLimitSpeed, int32_t lMiniLimitSpeed,
                                                const char *lpszViolationType,
                                                const char *lpszViolationType2, int32_t lCarLength,
                                                const char *lpszLicenseColor,
                                                const char *lpszCarType,
                                                const char *lpszPicLocalPath1, /* unused: "", not NULL (refused) */
                                                const char *lpszPicLocalPath2, /* unused: "", not NULL (refused) */
                                                const char *lpszPicLocalPath3, /* unused: "", not NULL (refused) */
                                                const char *lpszPicLocalPath4, /* unused: "", not NULL (refused) */
                                                const char *lpszPicLocalPath5, /* unused: "", not NULL (refused) */
                                                const char *lpszPicLocalPath6, /* unused: "", not NULL (refused) */
                                                const char *lpszPicLocalPath7, /* unused: "", not NULL (refused) */
                                                const char *lpszPicRemotePath,
                                                const char *lpszViolate, const char *lpszSendType,
                                                const char *lpszCarColor, const char *lpszReserve1,
                                                const char *lpszReserve2, const char *lpszReserve3);
KORVANE_API char *korvane_writeMobileEPVInfo(korvane_agent *agent, const char *lpszDeviceId,
                                             const char *lpszVehicleId, const char *lpszDeviceType,
                                             const char *lpszDirectionId,
                                             const char *lpszDirectionName,
                                             const char *lpszDriveWayId, const char *lpszLicense,
                                             const char *lpszLicenseType,
                                             const char *lpszPassDateTime,
                                             const char *lpszRedLightBeginTime,
                                             const char *lpszRedLightLast,
                                             const char *lpszVioPlaceId,
                                             const char *lpszVioPlaceName, int32_t lSpeed,
                                             int32_t lLargeLimitSpeed, int32_t lMiniLimitSpeed,
                                             const char *lpszViolationType,
                                             const char *lpszViolationType2, int32_t lCarLength,
                                             const char *lpszLicenseColor, const char *lpszCarType,
                                             const char *lpszPicLocalPath1, /* unused: "", not NULL (refused) */
                                             const char *lpszPicLocalPath2, /* unused: "", not NULL (refused) */
                                             const char *lpszPicLocalPath3, /* unused: "", not NULL (refused) */
                                             const char *lpszPicLocalPath4, /* unused: "", not NULL (refused) */
                                             const char *lpszPicLocalPath5, /* unused: "", not NULL (refused) */
                                             const char *lpszPicLocalPath6, /* unused: "", not NULL (refused) */
                                             const char *lpszVideoLocalPath1, /* unused: "", not NULL (refused) */
                                             const char *lpszPicRemotePath, const char *lpszViolate,
                                             const char *lpszSendType, const char *lpszCollectDept,
                                             const char *lpszDataSrc, int32_t lRoadKLMS,
                                             int32_t lRoadMs, const char *lpszCarColor,
                                             const char *lpszPoliceID,
                                             const char *lpszAdminDivisions,
                                             const char *lpszMobileNO, const char *lpszXieJingID,
                                             const char *lpszXieJingName,
                                             const char *lpszChaoGaoDanID, const char *lpszReserve1,
                                             const char *lpszReserve2, const char *lpszReserve3);

/* Shows the about box through the dialog presenter; returns when the presenter returns. */
KORVANE_API void korvane_AboutBox(korvane_agent *agent);

/* --- The property page ------------------------------------------------------------------ */

KORVANE_API void korvane_property_page_free(korvane_property_page *page); /* NULL is fine */
/* Shows the page (tab "General") through a presenter; returns when the presenter returns. */
KORVANE_API void korvane_property_page_show(const korvane_property_page *page,
                                            korvane_dialog_presenter presenter, void *user);
/* Applies the page to an agent: 0; the page has no property, so nothing changes. */
KORVANE_API int32_t korvane_property_page_apply(korvane_property_page *page, korvane_agent *agent);

/* --- The module: registration and class objects ----------------------------------------- */

/* Names the folder of the registry the module registers itself in (created as needed).
 * 0, or 0x80070057 for NULL or "". Until it is named, registration fails. */
KORVANE_API int32_t korvane_set_registry(const char *dir);
/* Finds the class identifier registered for a ProgID ("KORVANE.KorvaneCtr3.6") in that
 * registry: 0, or 0x800401F3 when the ProgID is not registered. */
KORVANE_API int32_t korvane_clsid_from_progid(const char *progid, korvane_guid *clsid);

/* On Windows the module is korvane.dll, a COM server: its entry points are the system's
 * (objbase.h, olectl.h), and hosts reach the agent through COM rather than this header. */
#ifndef _WIN32
/* Registers the type library KORVANELib 3.6, then the two classes: 0, 0x80040200 when the
 * type library step fails (no class touched), 0x80040201 when a class step fails. */
KORVANE_API int32_t DllRegisterServer(void);
/* Removes them in the same order, with the same statuses; a type library that is not
 * registered cannot be removed (0x80040200). */
KORVANE_API int32_t DllUnregisterServer(void);
/* The class object for `clsid`, holding one reference: 0; 0x80040111 for a class this module
 * does not have, 0x80004002 for an interface other than the two above, 0x80004003 for NULL. */
KORVANE_API int32_t DllGetClassObject(const korvane_guid *clsid, const korvane_guid *iid,
                                      void **out);
/* 0 when no object of the module lives and no lock is held, else 1. */
KORVANE_API int32_t DllCanUnloadNow(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_KORVANE_H */
