/* c_abi_program.c - a C host of the shared library: loads it with dlopen, creates agents with
 * korvane_agent_new and through the registered class object, logs in and uploads through
 * korvane_invoke and through the typed functions, and frees everything.
 *
 * Usage: c_abi_program <library> <device key> <work folder>
 * The service behind the key answers "0000^4711" to a login and "OK" to everything else.
 * Exits 0 when every check held; otherwise names the first that failed on stderr. */
#define _POSIX_C_SOURCE 200809L

#include <korvane/korvane.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Loads the shared library at run time and drives its C interface as a host program would. main()
   fills the table k, then runs library_functions(), by_invoke() and by_class_object() in that
   order; the last relies on no registry having been set, no agent being left alive and exactly one
   dialog having been shown. CHECK adds to this counter and goes on, so the exit code reflects the
   whole run. Texts from the library go back through k.string_free, agents through k.agent_free. */
static int failures = 0;

/* The do-while makes the macro a single statement, usable after an if without braces. The
   condition is evaluated exactly once, so calls with effects can stand inside it. */
#define CHECK(condition)                                                       \
    do {                                                                       \
        if (!(condition)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

/* The functions used, looked up by name. */
static struct {
    /* Null until LOAD fills it; main() returns before the first use if a symbol is missing. */
    korvane_agent *(*agent_new)(void);
    void (*agent_free)(korvane_agent *);
    int32_t (*set_option)(korvane_agent *, const char *, const char *);
    void (*set_progress)(korvane_agent *, korvane_progress_callback, void *);
    void (*set_dialog_presenter)(korvane_agent *, korvane_dialog_presenter, void *);
    int32_t (*last_outcome)(const korvane_agent *);
    int32_t (*save)(const korvane_agent *, char **, size_t *);
    int32_t (*invoke)(korvane_agent *, int32_t, const korvane_arg *, size_t, char **);
    void (*string_free)(char *);
    char *(*InitTrans)(korvane_agent *, const char *, const char *);
    char *(*WriteFlux)(korvane_agent *, const char *, const char *, const char *, const char *,
                       const char *, int32_t);
    void (*AboutBox)(korvane_agent *);
    int32_t (*set_registry)(const char *);
    int32_t (*clsid_from_progid)(const char *, korvane_guid *);
    int32_t (*DllRegisterServer)(void);
    int32_t (*DllUnregisterServer)(void);
    int32_t (*DllGetClassObject)(const korvane_guid *, const korvane_guid *, void **);
    int32_t (*DllCanUnloadNow)(void);
    const char *(*version)(void);
    const char *(*interface_version)(void);
    char *(*encode_device_key)(const char *, uint8_t);
    char *(*decode_device_key)(const char *, size_t *);
} k;

/* The pointers above have the header's types; this fails to compile when one does not. */
static void check_types(void) {
    (void)sizeof(k.agent_new == korvane_agent_new);
    (void)sizeof(k.agent_free == korvane_agent_free);
    (void)sizeof(k.set_option == korvane_agent_set_option);
    (void)sizeof(k.set_progress == korvane_agent_set_progress);
    (void)sizeof(k.set_dialog_presenter == korvane_agent_set_dialog_presenter);
    (void)sizeof(k.last_outcome == korvane_agent_last_outcome);
    (void)sizeof(k.save == korvane_agent_save);
    (void)sizeof(k.invoke == korvane_invoke);
    (void)sizeof(k.string_free == korvane_string_free);
    (void)sizeof(k.InitTrans == korvane_InitTrans);
    (void)sizeof(k.WriteFlux == korvane_WriteFlux);
    (void)sizeof(k.AboutBox == korvane_AboutBox);
    (void)sizeof(k.set_registry == korvane_set_registry);
    (void)sizeof(k.clsid_from_progid == korvane_clsid_from_progid);
    (void)sizeof(k.DllRegisterServer == DllRegisterServer);
    (void)sizeof(k.DllUnregisterServer == DllUnregisterServer);
    (void)sizeof(k.DllGetClassObject == DllGetClassObject);
    (void)sizeof(k.DllCanUnloadNow == DllCanUnloadNow);
    (void)sizeof(k.version == korvane_version);
    (void)sizeof(k.interface_version == korvane_interface_version);
    (void)sizeof(k.encode_device_key == korvane_encode_device_key);
    (void)sizeof(k.decode_device_key == korvane_decode_device_key);
}

/* Stores the symbol's address in the function pointer at pointer and returns 1, or names the
   missing symbol and returns 0. size is the size of that pointer. */
static int load(void *library, const char *name, void *pointer, size_t size) {
    void *symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "missing symbol %s\n", name);
        return 0;
    }
    /* ISO C defines no conversion from void * to a function pointer, so the bytes are copied
       instead of cast. */
    memcpy(pointer, &symbol, size); /* POSIX: a function's address travels as a void * */
    return 1;
}
/* Field and symbol are given separately because they differ for most entries: last_outcome is
   exported as korvane_agent_last_outcome. */
#define LOAD(field, name) load(library, name, &k.field, sizeof k.field)

/* Compares a result text and frees it. */
static int take(char *result, const char *expected) {
    /* A null result counts as a mismatch and is kept away from strcmp. */
    const int same = result && strcmp(result, expected) == 0;
    if (!same) fprintf(stderr, "result \"%s\", expected \"%s\"\n", result ? result : "(null)", expected);
    /* Freed whether it matched or not, so the caller must neither read the text again nor free it. */
    k.string_free(result);
    return same;
}

struct progress {
    int calls;
    uint64_t last_sent, last_total;
};
static void on_progress(uint64_t sent, uint64_t total, void *user) {
    /* user is the pointer given to set_progress, so the struct has to live as long as the agent
       may report. Only the latest pair is kept; calls tells whether a report came at all. */
    struct progress *p = (struct progress *)user;
    ++p->calls;
    p->last_sent = sent;
    p->last_total = total;
}

/* Shared by both agents' tests: by_invoke() raises it to 1, and by_class_object() checks that it
   stays there. */
static int dialogs_shown = 0;
static void on_dialog(const char *title, const char *const *lines, const char *const *buttons,
                      void *user) {
    int *shown = (int *)user;
    CHECK(strcmp(title, "About Korvane Control") == 0);
    CHECK(lines[0] && strcmp(lines[0], "Korvane Control, Version 3.6.2") == 0);
    /* The list ends with a null pointer, so a null at index 1 means that OK is the only button. */
    CHECK(buttons[0] && strcmp(buttons[0], "OK") == 0 && buttons[1] == NULL);
    ++*shown;
}

/* Holds the caller's pointer and copies nothing, so the text must stay valid until the call that
   uses the argument returns. */
static korvane_arg text(const char *value) {
    korvane_arg arg;
    arg.type = KORVANE_ARG_TEXT;
    arg.text = value;
    arg.value = 0;
    return arg;
}
/* type tells the library which member counts; text is still set so that no member is left
   uninitialised. */
static korvane_arg number(int32_t value) {
    korvane_arg arg;
    arg.type = KORVANE_ARG_LONG;
    arg.text = NULL;
    arg.value = value;
    return arg;
}

/* The library-wide functions: versions and device keys. */
static void library_functions(const char *key) {
    const char url[] = "http://h:1/x";
    /* Starts at an unlikely value, so that a decode which fails to write the length is noticed. */
    size_t length = 99;
    char *made, *read;

    CHECK(strcmp(k.interface_version(), "3.6") == 0);
    CHECK(strchr(k.version(), '.') != NULL && k.version()[0] >= '0' && k.version()[0] <= '9');

    /* The key the test service was given decodes to an http URL, and encodes back. */
    read = k.decode_device_key(key, &length);
    CHECK(read && length == strlen(read) && strncmp(read, "http://", 7) == 0);
    {
        char base_digits[3] = {0, 0, 0};
        /* The first two hex digits of a key are its base, which encoding needs again; a key
           starting "F0" gives 0xF0. strncpy copies just two characters, and the zero already in
           the third ends the string. */
        strncpy(base_digits, key, 2);
        made = read ? k.encode_device_key(read, (uint8_t)strtoul(base_digits, NULL, 16)) : NULL;
    }
    /* Hex digits may differ in case between the given key and the new one, so case is ignored. */
    CHECK(made && strcasecmp(made, key) == 0);
    k.string_free(made);
    k.string_free(read);

    made = k.encode_device_key(url, 0xF0);
    /* After the base F0, each pair is a character plus the base modulo 256: 'h' is 0x68, 0x68 +
       0xF0 = 0x158, which leaves 58. */
    CHECK(made && strcmp(made, "F0586464602A1F1F582A211F68") == 0);
    read = made ? k.decode_device_key(made, &length) : NULL;
    /* sizeof counts the terminating null, so the 12 characters of url are sizeof url - 1. */
    CHECK(read && length == sizeof url - 1 && strcmp(read, url) == 0);
    k.string_free(read);
    k.string_free(made);

    /* A piece equal to the base is a zero byte: the length tells it from the end. */
    read = k.decode_device_key("5A5AC2", &length);
    CHECK(read && length == 2 && read[0] == '\0' && read[1] == 'h');
    k.string_free(read);
    /* A null key decodes to an empty text that still has to be freed, whereas encoding a null URL,
       below, gives a null pointer. */
    read = k.decode_device_key(NULL, &length);
    CHECK(read && length == 0 && read[0] == '\0');
    k.string_free(read);
    CHECK(k.encode_device_key(NULL, 0x5A) == NULL);
}

/* Agent one, from korvane_agent_new: everything through korvane_invoke. */
static void by_invoke(const char *key, const char *picture) {
    korvane_agent *agent = k.agent_new();
    struct progress progress = {0, 0, 0};
    korvane_arg args[28];
    char *result = NULL;
    char *state = NULL;
    size_t size = 0;
    int i;

    CHECK(agent != NULL);
    if (!agent) return;
    CHECK(k.set_option(agent, "diagnostic_log", "") == 0);
    /* An unknown option name must be reported, not ignored. */
    CHECK(k.set_option(agent, "no_such_option", "") != 0);
    k.set_progress(agent, on_progress, &progress);
    k.set_dialog_presenter(agent, on_dialog, &dialogs_shown);
    /* 1 means the library must stay loaded, here because the agent exists. */
    CHECK(k.DllCanUnloadNow() == 1);

    args[0] = text("dev-1");
    args[1] = text(key);
    CHECK(k.invoke(agent, KORVANE_DISPID_InitTrans, args, 2, &result) == KORVANE_S_OK);
    CHECK(take(result, "0000^4711"));
    CHECK(k.last_outcome(agent) == KORVANE_OUTCOME_ANSWERED);

    /* SyncWriteVehicleInfo: the vehicle list, one picture attached. */
    for (i = 0; i < 28; ++i) args[i] = text("");
    /* The loop has filled every slot with an empty text; the slots that take numbers, 10, 11, 12
       and 15, have to be replaced, as a text in a number's place is a type mismatch. */
    args[0] = text("dev-1");
    args[5] = text("A12345");
    args[10] = number(87);
    args[11] = number(100);
    args[12] = number(60);
    args[15] = number(450);
    /* Slot 18 is the first of the seven picture paths; the other six stay empty and attach
       nothing. */
    args[18] = text(picture);
    CHECK(k.invoke(agent, KORVANE_DISPID_SyncWriteVehicleInfo, args, 28, &result) == KORVANE_S_OK);
    CHECK(take(result, "OK"));
    /* The last report must show everything sent, which also proves that user reached the callback. */
    CHECK(progress.calls > 0 && progress.last_total > 0 && progress.last_sent == progress.last_total);

    /* Misuse is a dispatch status with no result. */
    result = (char *)1;
    /* result was set to a non-null dummy just before, so a call that leaves it untouched is
       caught. */
    CHECK(k.invoke(agent, 99, args, 0, &result) == KORVANE_E_UNKNOWN_DISPID && result == NULL);
    CHECK(k.invoke(agent, KORVANE_DISPID_SyncWriteVehicleInfo, args, 27, &result) ==
              KORVANE_E_BAD_PARAM_COUNT &&
          result == NULL);
    /* The count is right this time, but a text is not converted to a number even when it reads as
       one. */
    args[10] = text("87");
    CHECK(k.invoke(agent, KORVANE_DISPID_SyncWriteVehicleInfo, args, 28, &result) ==
              KORVANE_E_TYPE_MISMATCH &&
          result == NULL);

    /* AboutBox through invoke: shown, no result. */
    result = (char *)1;
    CHECK(k.invoke(agent, KORVANE_DISPID_AboutBox, NULL, 0, &result) == 0 && result == NULL);
    CHECK(dialogs_shown == 1);

    CHECK(k.save(agent, &state, &size) == 0);
    /* memcmp with the returned size, because the state holds zero bytes and a string comparison
       would stop at the second byte. */
    CHECK(size == 8 && state && memcmp(state, "\x06\x00\x03\x00\x00\x00\x00\x00", 8) == 0);
    k.string_free(state);

    k.agent_free(agent);
    /* Freeing a null agent must be accepted and do nothing. */
    k.agent_free(NULL);
}

/* Agent two, from the registered class object: everything through the typed functions. */
static void by_class_object(const char *key, const char *registry) {
    static const korvane_guid control = KORVANE_CLSID_CONTROL;
    static const korvane_guid factory_interface = KORVANE_IID_CLASS_FACTORY;
    korvane_guid clsid;
    korvane_class_object *factory = NULL;
    korvane_agent *agent = NULL;

    CHECK(k.DllRegisterServer() == KORVANE_E_SELFREG_TYPELIB); /* no registry named yet */
    CHECK(k.set_registry(registry) == 0);
    CHECK(k.DllRegisterServer() == 0);
    /* Works only after the registration above; the class id found must be the one the header
       declares. */
    CHECK(k.clsid_from_progid("KORVANE.KorvaneCtr3.6", &clsid) == 0);
    CHECK(memcmp(&clsid, &control, sizeof clsid) == 0);
    CHECK(k.DllGetClassObject(&clsid, &factory_interface, (void **)&factory) == 0);
    CHECK(factory != NULL);
    if (!factory) return;
    CHECK(k.DllCanUnloadNow() == 1); /* the reference held */
    CHECK(factory->vtbl->create_instance(factory, (void **)&agent) == 0);
    /* The class object is given back before the agent is used, so the agent has to work without
       it. */
    factory->vtbl->release(factory);
    CHECK(agent != NULL);
    if (!agent) return;
    CHECK(k.DllCanUnloadNow() == 1); /* the agent lives */

    CHECK(k.set_option(agent, "diagnostic_log", "") == 0);
    CHECK(take(k.InitTrans(agent, "dev-2", key), "0000^4711"));
    CHECK(take(k.WriteFlux(agent, "dev-2", "N", "3", "2024-05-01 08:00:00", "2024-05-01 08:05:00", 42),
               "OK"));
    /* A NULL text counts as absent, unlike an empty one. The refusal comes back as a text naming
       the parameter, and take() frees it like any other. */
    CHECK(take(k.WriteFlux(agent, "dev-2", NULL, "3", "b", "e", 1), "4100^lpszDirectId"));
    CHECK(k.last_outcome(agent) == KORVANE_OUTCOME_REFUSED);
    k.AboutBox(agent); /* no presenter: nothing shown */
    /* Still the one dialog from by_invoke(): a presenter belongs to the agent it was set on, and
       this agent has none. */
    CHECK(dialogs_shown == 1);

    k.agent_free(agent);
    /* 0 only now that both the class object and the last agent are gone. */
    CHECK(k.DllCanUnloadNow() == 0);
    CHECK(k.DllUnregisterServer() == 0);
    /* Unregistering removed the name again, so the lookup that worked above has to fail. */
    CHECK(k.clsid_from_progid("KORVANE.KorvaneCtr3.6", &clsid) == KORVANE_E_BAD_CLASS_STRING);
}

int main(int argc, char **argv) {
    void *library;
    char *picture, *registry;
    FILE *file;

    if (argc != 4) {
        fprintf(stderr, "usage: %s <library> <device key> <work folder>\n", argv[0]);
        return 2;
    }
    /* The operands of sizeof are not evaluated, so this does nothing at run time; the call keeps
       the function from being reported as unused. */
    check_types();
    /* RTLD_NOW resolves every symbol at once, so an unmet dependency fails here and not in the
       middle of a check. RTLD_LOCAL keeps the library's symbols out of later lookups by other
       libraries. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    /* Stops at the first symbol that is missing, since the checks call through every pointer. */
    if (!LOAD(agent_new, "korvane_agent_new") || !LOAD(agent_free, "korvane_agent_free") ||
        !LOAD(set_option, "korvane_agent_set_option") ||
        !LOAD(set_progress, "korvane_agent_set_progress") ||
        !LOAD(set_dialog_presenter, "korvane_agent_set_dialog_presenter") ||
        !LOAD(last_outcome, "korvane_agent_last_outcome") || !LOAD(save, "korvane_agent_save") ||
        !LOAD(invoke, "korvane_invoke") || !LOAD(string_free, "korvane_string_free") ||
        !LOAD(InitTrans, "korvane_InitTrans") || !LOAD(WriteFlux, "korvane_WriteFlux") ||
        !LOAD(AboutBox, "korvane_AboutBox") || !LOAD(set_registry, "korvane_set_registry") ||
        !LOAD(clsid_from_progid, "korvane_clsid_from_progid") ||
        !LOAD(DllRegisterServer, "DllRegisterServer") ||
        !LOAD(DllUnregisterServer, "DllUnregisterServer") ||
        !LOAD(DllGetClassObject, "DllGetClassObject") || !LOAD(DllCanUnloadNow, "DllCanUnloadNow") ||
        !LOAD(version, "korvane_version") || !LOAD(interface_version, "korvane_interface_version") ||
        !LOAD(encode_device_key, "korvane_encode_device_key") ||
        !LOAD(decode_device_key, "korvane_decode_device_key")) {
        dlclose(library);
        return 1;
    }
    /* Nothing but the C interface is exported. */
    CHECK(dlsym(library, "_ZN7korvane5AgentC1Ev") == NULL);

    /* 32 extra bytes cover the longer suffix, "/picture.jpg", which is 12 characters and a null. */
    picture = malloc(strlen(argv[3]) + 32);
    registry = malloc(strlen(argv[3]) + 32);
    if (!picture || !registry) return 1;
    sprintf(picture, "%s/picture.jpg", argv[3]);
    sprintf(registry, "%s/registry", argv[3]);
    /* The picture must exist before by_invoke() names it as an attachment. */
    file = fopen(picture, "wb");
    if (!file) return 1;
    fputs("picture bytes", file);
    fclose(file);

    /* Nothing has been created yet, so the library may be unloaded; by_class_object() expects to
       return to this state. */
    CHECK(k.DllCanUnloadNow() == 0);
    library_functions(argv[2]);
    by_invoke(argv[2], picture);
    by_class_object(argv[2], registry);

    free(picture);
    free(registry);
    dlclose(library);
    return failures == 0 ? 0 : 1;
}
