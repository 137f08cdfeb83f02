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

/* How the last call of an agent ended (korvane_agent_last_outcome). */
enum {
    KORVANE_OUTCOME_NONE = 0,     /* no call yet */
    KORVANE_OUTCOME_ANSWERED = 1, /* the result text is the service's reply */
    KORVANE_OUTCOME_REFUSED = 2,  /* an absent argument or an empty device key; nothing sent */
    KORVANE_OUTCOME_FAILED = 3    /* the request could not be made, sent or read */
};

/* Fixed dispatch identifier of AboutBox; the operations have 1 to 18. */
enum { KORVANE_DISPID_ABOUTBOX = -552 };

/* Progress of an upload that attaches files: bytes of the request body sent, and in all. */
typedef void (*korvane_progress_callback)(uint64_t sent, uint64_t total, void *user);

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

/* --- Agents ------------------------------------------------------------------------------ */

KORVANE_API korvane_agent *korvane_agent_new(void);        /* NULL only when memory is exhausted */
KORVANE_API void korvane_agent_free(korvane_agent *agent); /* NULL is fine; sends nothing */

/* 0, or a status for an unknown name or a bad value (the option is then unchanged). Names:
 * "code_page" (iconv name of an 8-bit code page, "UTF-8" by default), "diagnostic_log" (file
 * rejected login session ids are appended to; "" writes none), "ca_bundle", "proxy"
 * ("http://host[:port]"), "proxy_credentials". */
KORVANE_API int32_t korvane_agent_set_option(korvane_agent *agent, const char *name,
                                             const char *value);
/* Installs (or, with NULL, removes) the upload progress callback / the dialog presenter.
 * Without a presenter AboutBox shows nothing. */
KORVANE_API void korvane_agent_set_progress(korvane_agent *agent,
                                            korvane_progress_callback callback, void *user);
KORVANE_API void korvane_agent_set_dialog_presenter(korvane_agent *agent,
                                                    korvane_dialog_presenter presenter, void *user);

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
 * of the wrong type (a long for a text or the reverse), 0x8007000E memory exhausted. */
KORVANE_API int32_t korvane_invoke(korvane_agent *agent, int32_t dispid, const korvane_arg *args,
                                   size_t nargs, char **result);

/* --- Calls by name: one function per method ---------------------------------------------
 * korvane_<Method>(agent, parameters in order): texts as const char * (NULL is absent), longs
 * as int32_t. Returns the result text, to free with korvane_string_free; NULL only when
 * memory is exhausted (or agent is NULL). The parameter lists come from operations.def. */
#define KV_T(name, element) const char *name
#define KV_R(name, element) const char *name
#define KV_RN(name, element, literal) const char *name
#define KV_F(name, element) const char *name
#define KV_K(name) const char *name
#define KV_L(name) int32_t name
#define KORVANE_OPERATION(dispid, Method, action, timeout, element, session, absent, failure, rule, \
                          ...)                                                                    \
    KORVANE_API char *korvane_##Method(korvane_agent *agent, __VA_ARGS__);
#define KORVANE_OPERATION0(dispid, Method, action, timeout, element, session, absent, failure, rule) \
    KORVANE_API char *korvane_##Method(korvane_agent *agent);
#include <korvane/operations.def>
#undef KORVANE_OPERATION
#undef KORVANE_OPERATION0
#undef KV_T
#undef KV_R
#undef KV_RN
#undef KV_F
#undef KV_K
#undef KV_L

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

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_KORVANE_H */
