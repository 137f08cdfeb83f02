// The agent as a component: registration in a registry folder and its failure paths, the road
// from a ProgID to an agent, the live-object count, persistence, the dialogs, and a C host
// that loads the shared library.
#include "emulator.hpp"
#include "test_service.hpp"

#include <korvane/component.hpp>
#include <korvane/dispatch.hpp>
#include <korvane/korvane.h>
#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

// POSIX leaves this declaration to the program; run() passes it to posix_spawn so that the child
// inherits this process's environment.
extern char **environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A fresh directory for each object, deleted with everything in it when the object goes out of
// scope. The tests use it as a registry root or as a working folder, so no test sees files left by
// another.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place with a unique suffix, so the pattern must end in
        // them and be a writable string.
        std::string pattern = (fs::temp_directory_path() / "korvane-component-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed clean-up instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Repeats the registry's folder layout by hand, so that tests can damage or check the file without
// going through the library. It has to change together with that layout and with version 3.6.
fs::path type_library_file(const fs::path &registry) {
    return registry / "TypeLib" / to_string(type_library_id) / "3.6";
}
fs::path class_file(const fs::path &registry, const Guid &class_id) {
    return registry / "CLSID" / to_string(class_id);
}
// A folder, with something in it, where the registry expects a file: as root, file modes do
// not stop a write, but this does.
void block(const fs::path &file) {
    // Works on an empty and on a filled registry: remove() does nothing if the file is missing,
    // and create_directories() makes missing parents too. The inner folder keeps the outer one
    // from being removed as an empty directory.
    fs::remove(file);
    fs::create_directories(file / "blocked");
}

// --- Registration ----------------------------------------------------------------------------

// This program links the library statically: it is the module that serves the class.
TEST(Registration, NamesThisProgramAsTheModuleThatServesTheControl) {
    if (test::under_user_mode_emulator())
        GTEST_SKIP() << "under a user-mode emulator, /proc/self/exe leads to the emulator, not to this program";
    TempDir registry;
    ASSERT_EQ(register_server(registry.str()), status::ok);
    const auto control = find_class(registry.str(), control_class_id);
    ASSERT_TRUE(control);
    EXPECT_TRUE(fs::equivalent(control->module, "/proc/self/exe"));
}

TEST(Registration, WritesTheTypeLibraryAndBothClassesAndAHostFindsTheControlByProgID) {
    TempDir registry;
    ASSERT_EQ(register_server(registry.str()), status::ok);

    const auto library = find_type_library(registry.str(), type_library_id, "3.6");
    ASSERT_TRUE(library);
    EXPECT_EQ(library->name, "KORVANELib");
    EXPECT_EQ(library->version, "3.6");
    EXPECT_EQ(library->locale, 1033u);
    EXPECT_EQ(library->help_file, "Korvane.hlp");
    EXPECT_TRUE(library->control);

    const auto class_id = class_id_from_progid(registry.str(), "KORVANE.KorvaneCtr3.6");
    ASSERT_TRUE(class_id);
    EXPECT_EQ(*class_id, control_class_id);
    const auto control = find_class(registry.str(), *class_id);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->type_name, "Korvane Control");
    EXPECT_EQ(control->progid, "KORVANE.KorvaneCtr3.6");
    EXPECT_EQ(control->threading_model, "Apartment");
    EXPECT_EQ(control->misc_status, 0x00020191u);
    EXPECT_EQ(control->type_library, type_library_id);
    EXPECT_EQ(control->type_library_version, "3.6");
    EXPECT_TRUE(control->control);

    const auto page = find_class(registry.str(), property_page_class_id);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->type_name, "Korvane Property Page");
    EXPECT_EQ(page->progid, "");
    EXPECT_EQ(page->threading_model, "");
    EXPECT_FALSE(class_id_from_progid(registry.str(), "KORVANE.KorvanePropPage.1"));

    std::uint32_t why = 1;
    AgentPtr agent = create_registered_agent(registry.str(), "KORVANE.KorvaneCtr3.6", &why);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(why, status::ok);
    EXPECT_EQ(agent->session_id(), "");
    EXPECT_EQ(can_unload_now(), status::s_false);
    agent.reset();
    EXPECT_EQ(can_unload_now(), status::ok);

    // A module registered under another file is not loaded into this one.
    ASSERT_EQ(register_server(registry.str(), "/usr/lib/elsewhere/libkorvane.so"), status::ok);
    EXPECT_EQ(create_registered_agent(registry.str(), "KORVANE.KorvaneCtr3.6", &why), nullptr);
    EXPECT_EQ(why, status::module_not_found);

    ASSERT_EQ(unregister_server(registry.str()), status::ok);
    EXPECT_FALSE(find_type_library(registry.str(), type_library_id, "3.6"));
    EXPECT_FALSE(find_class(registry.str(), control_class_id));
    EXPECT_FALSE(find_class(registry.str(), property_page_class_id));
    EXPECT_EQ(create_registered_agent(registry.str(), "KORVANE.KorvaneCtr3.6", &why), nullptr);
    EXPECT_EQ(why, status::bad_class_string);
}

// A registry that refuses one step: what is left of each part afterwards.
struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char *name;
    bool registered_before;                     // a whole registration first
    // Gets the registry root; runs after the optional first registration and just before the call
    // under test.
    std::function<void(const fs::path &)> spoil;
    bool unregister;                            // else register
    std::uint32_t status;
    // Whether a regular file is at each path afterwards. A path that block() turned into a folder
    // counts as false.
    bool type_library_after, control_after, page_after;
};

class RegistryRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Both directions handle the type library first, then the control, then the property page, and
// stop at the first failure without undoing earlier steps. With the page blocked, registering
// therefore leaves the library and the control in place, while unregistering has already removed
// both.
TEST_P(RegistryRefusal, StopsAtTheStepThatFailsAndLeavesTheOtherPartAsItWas) {
    const RefusalCase &c = GetParam();
    TempDir registry;
    if (c.registered_before) {
        ASSERT_EQ(register_server(registry.str()), status::ok);
    }
    c.spoil(registry.path());
    const std::uint32_t result =
        c.unregister ? unregister_server(registry.str()) : register_server(registry.str());
    EXPECT_EQ(result, c.status);
    EXPECT_EQ(fs::is_regular_file(type_library_file(registry.path())), c.type_library_after);
    EXPECT_EQ(fs::is_regular_file(class_file(registry.path(), control_class_id)), c.control_after);
    EXPECT_EQ(fs::is_regular_file(class_file(registry.path(), property_page_class_id)),
              c.page_after);
    // A stricter check than the file tests above: when the type library is refused, not even the
    // CLSID folder may appear. Unregistering is left out because an earlier registration has
    // rightly made that folder.
    if (!c.unregister && c.status == status::selfreg_typelib) {
        EXPECT_FALSE(fs::exists(registry.path() / "CLSID")) << "no class touched";
    }
}

// In UnregisterPropertyPageRefused all three flags are false for two reasons: the library and the
// control were really removed, while the page's path still exists but is a folder.
// UnregisterNothingRegistered shows that a missing type library is refused just like a blocked
// one.
INSTANTIATE_TEST_SUITE_P(
    Component, RegistryRefusal,
    ::testing::Values(
        RefusalCase{"RegisterTypeLibraryRefused", false,
                    [](const fs::path &r) { block(type_library_file(r)); }, false,
                    status::selfreg_typelib, false, false, false},
        RefusalCase{"RegisterControlRefused", false,
                    [](const fs::path &r) { block(class_file(r, control_class_id)); }, false,
                    status::selfreg_class, true, false, false},
        RefusalCase{"RegisterPropertyPageRefused", false,
                    [](const fs::path &r) { block(class_file(r, property_page_class_id)); },
                    false, status::selfreg_class, true, true, false},
        RefusalCase{"UnregisterTypeLibraryRefused", true,
                    [](const fs::path &r) { block(type_library_file(r)); }, true,
                    status::selfreg_typelib, false, true, true},
        RefusalCase{"UnregisterNothingRegistered", false, [](const fs::path &) {}, true,
                    status::selfreg_typelib, false, false, false},
        RefusalCase{"UnregisterPropertyPageRefused", true,
                    [](const fs::path &r) { block(class_file(r, property_page_class_id)); },
                    true, status::selfreg_class, false, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// DllRegisterServer and its counterpart take no path, so korvane_set_registry has to come first.
// The C functions return signed statuses, hence the casts before comparing failures with the
// unsigned constants.
TEST(Registration, EntryPointsUseTheRegistryTheHostNamed) {
    TempDir registry;
    EXPECT_EQ(static_cast<std::uint32_t>(korvane_set_registry("")), status::invalid_argument);
    ASSERT_EQ(korvane_set_registry(registry.str().c_str()), 0);
    ASSERT_EQ(DllRegisterServer(), 0);
    korvane_guid clsid{};
    ASSERT_EQ(korvane_clsid_from_progid("KORVANE.KorvaneCtr3.6", &clsid), 0);
    EXPECT_EQ(clsid.data1, control_class_id.data1);
    EXPECT_TRUE(find_class(registry.str(), control_class_id));
    ASSERT_EQ(DllUnregisterServer(), 0);
    // The first unregister took the type library away, so a repeat already fails at that step
    // instead of passing as a harmless no-op.
    EXPECT_EQ(static_cast<std::uint32_t>(DllUnregisterServer()), status::selfreg_typelib);
}

// --- Class objects and the live-object count ---------------------------------------------------

TEST(ClassObjects, TheModuleCanUnloadOnlyWhenNoObjectLivesAndNoLockIsHeld) {
    // The count covers the whole process, so this also requires that tests run earlier have
    // released every object they made.
    ASSERT_EQ(DllCanUnloadNow(), 0);
    korvane_agent *agent = korvane_agent_new();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), 1);
    korvane_agent_free(agent);
    EXPECT_EQ(DllCanUnloadNow(), 0);

    // DllGetClassObject takes its identifiers by address, so the constants need named variables.
    const korvane_guid control = KORVANE_CLSID_CONTROL;
    const korvane_guid page = KORVANE_CLSID_PROPERTY_PAGE;
    const korvane_guid factory_interface = KORVANE_IID_CLASS_FACTORY;
    korvane_class_object *factory = nullptr;
    ASSERT_EQ(DllGetClassObject(&page, &factory_interface, reinterpret_cast<void **>(&factory)), 0);
    EXPECT_EQ(DllCanUnloadNow(), 1) << "a reference to a class object holds the module";
    // References and locks hold the module independently: after the release returns 0, the lock
    // alone keeps it loaded. The unlock is still called through factory, so this relies on the
    // class object outliving its last reference.
    EXPECT_EQ(factory->vtbl->lock_server(factory, 1), 0);
    EXPECT_EQ(factory->vtbl->release(factory), 0u);
    EXPECT_EQ(DllCanUnloadNow(), 1) << "locked";
    EXPECT_EQ(factory->vtbl->lock_server(factory, 0), 0);
    EXPECT_EQ(DllCanUnloadNow(), 0);

    ASSERT_EQ(DllGetClassObject(&control, &factory_interface, reinterpret_cast<void **>(&factory)),
              0);
    void *object = nullptr;
    ASSERT_EQ(factory->vtbl->create_instance(factory, &object), 0);
    // Released before the check, so that the new agent alone accounts for the module still being
    // in use.
    factory->vtbl->release(factory);
    EXPECT_EQ(DllCanUnloadNow(), 1);
    korvane_agent_free(static_cast<korvane_agent *>(object));
    EXPECT_EQ(DllCanUnloadNow(), 0);

    // The C++ lookup gives a plain pointer that is not counted: the module can unload at the end
    // although pages is still in scope. Only the property page made from it holds the module.
    const ClassObject *pages = class_object(property_page_class_id);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->create_agent(), nullptr) << "the property page class makes no agent";
    PropertyPagePtr made = pages->create_property_page();
    EXPECT_EQ(can_unload_now(), status::s_false);
    made.reset();
    EXPECT_EQ(can_unload_now(), status::ok);
}

TEST(ClassObjects, GetClassObjectRefusesUnknownClassesInterfacesAndNull) {
    const korvane_guid control = KORVANE_CLSID_CONTROL;
    const korvane_guid library = KORVANE_LIBID;  // an identifier, but not of a class
    const korvane_guid dispatch = KORVANE_IID_DISPATCH;
    const korvane_guid factory_interface = KORVANE_IID_CLASS_FACTORY;
    // Points at itself to start out non-null, so the check below proves that a refused request
    // clears the caller's pointer.
    void *out = &out;
    EXPECT_EQ(static_cast<std::uint32_t>(DllGetClassObject(&library, &factory_interface, &out)),
              status::class_not_available);
    EXPECT_EQ(out, nullptr);
    // The class is known this time, so it is the interface that is refused.
    EXPECT_EQ(static_cast<std::uint32_t>(DllGetClassObject(&control, &dispatch, &out)),
              status::no_interface);
    EXPECT_EQ(static_cast<std::uint32_t>(DllGetClassObject(&control, &factory_interface, nullptr)),
              status::no_object);
    EXPECT_EQ(DllCanUnloadNow(), 0) << "a refused request holds nothing";
}

// --- Persistence -----------------------------------------------------------------------------

class LoggedInAgent : public ::testing::Test {
protected:
    // The reply must be queued before InitTrans sends its request. The part after the caret
    // becomes the session id, 4711, and this login is the one request that later counts include. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        agent.set_option("diagnostic_log", "");
        service.reply_with(test::soap_reply("0000^4711"));
        ASSERT_EQ(agent.InitTrans("dev-1", service.key()), "0000^4711");
    }
    // Declared before the agent and so destroyed after it: the service is there for the agent's
    // whole life.
    test::TestService service;
    Agent agent;
};

TEST_F(LoggedInAgent, SavesTheVersionStampAndNeverTheSessionOrEndpoint) {
    std::string state;
    ASSERT_EQ(save_state(agent, state), status::ok);
    // Two little-endian 32-bit numbers: 06 00 03 00 is 0x00030006, major 3 in the high half and
    // minor 6 in the low, then the count of extra bytes, here 0. The length 8 is given because the
    // literal contains zero bytes. The older state below reads as 0x00020001 with 2 extra bytes,
    // "xy".
    EXPECT_EQ(state, std::string("\x06\x00\x03\x00\x00\x00\x00\x00", 8));

    Agent fresh;
    std::uint32_t version = 0;
    ASSERT_EQ(load_state(fresh, state, &version), status::ok);
    EXPECT_EQ(version, 0x00030006u);
    EXPECT_EQ(fresh.session_id(), "");
    EXPECT_EQ(fresh.endpoint_url(), "");

    // Loading into a logged-in agent restores nothing of its own either way.
    ASSERT_EQ(load_state(agent, state), status::ok);
    EXPECT_EQ(agent.session_id(), "4711");
    EXPECT_EQ(agent.endpoint_url(), service.url());

    // A state of another version is converted; broken ones are refused.
    const std::string older("\x01\x00\x02\x00\x02\x00\x00\x00xy", 10);
    EXPECT_EQ(load_state(fresh, older, &version), status::ok);
    EXPECT_EQ(version, 0x00020001u);
    // Seven bytes cut the header short; in the next line a ninth byte follows although the count
    // says 0.
    EXPECT_EQ(load_state(fresh, state.substr(0, 7)), status::invalid_data);
    EXPECT_EQ(load_state(fresh, state + "x"), status::invalid_data);
}

// --- Dialogs -----------------------------------------------------------------------------------

TEST_F(LoggedInAgent, AboutBoxShowsEachTimeAndChangesNothing) {
    std::vector<Dialog> shown;
    agent.set_dialog_presenter([&](const Dialog &d) { shown.push_back(d); });
    agent.AboutBox();
    // Filled beforehand to show that invoke() empties the result for a method that returns
    // nothing.
    std::string result = "untouched";
    ASSERT_EQ(invoke(agent, dispid_about_box, {}, &result), status::ok);
    EXPECT_EQ(result, "");
    // One from the direct call and one from the call by dispatch id, so both roads reach the same
    // presenter.
    ASSERT_EQ(shown.size(), 2u);
    for (const Dialog &d : shown) {
        EXPECT_EQ(d.title, "About Korvane Control");
        ASSERT_EQ(d.lines.size(), 2u);
        EXPECT_EQ(d.lines[0], "Korvane Control, Version 3.6.2");
        EXPECT_FALSE(d.lines[1].empty());
        EXPECT_EQ(d.buttons, std::vector<std::string>{"OK"});
    }
    EXPECT_EQ(agent.session_id(), "4711");
    EXPECT_EQ(agent.last_outcome(), Outcome::answered);
    EXPECT_EQ(service.request_count(), 1u) << "only the login was sent";
}

TEST(Dialogs, WithoutAPresenterNothingShows) {
    Agent agent;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    agent.AboutBox();
    // The agent has simply never been given a presenter; the page takes its presenter as an
    // argument, so null is its way of having none.
    PropertyPage().show(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggedInAgent, ThePropertyPageShowsItsPlaceholderAndApplyingItChangesNothing) {
    PropertyPagePtr page = class_object(property_page_class_id)->create_property_page();
    ASSERT_NE(page, nullptr);
    std::vector<Dialog> shown;
    page->show([&](const Dialog &d) { shown.push_back(d); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "General");
    ASSERT_EQ(shown[0].lines.size(), 1u);
    EXPECT_FALSE(shown[0].lines[0].empty());

    // Taken before apply() so that the comparison afterwards has the old value.
    const std::string url = agent.endpoint_url();
    EXPECT_EQ(page->apply(agent), status::ok);
    EXPECT_EQ(agent.session_id(), "4711");
    EXPECT_EQ(agent.endpoint_url(), url);
}

// --- A C host ------------------------------------------------------------------------------------

struct Exit {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;
};

// Runs a program to its end with its output (both streams) collected.
Exit run(const std::vector<std::string> &argv, const fs::path &output) {
    // The program must be given as a path, since posix_spawn does not search PATH. If it cannot be
    // started, the result keeps status -1 and empty output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The actions run in the order they were added: descriptor 1 is the file by now, so 2 becomes
    // a copy of it and both streams share one write position. The other way round, errors would go
    // to the parent's output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    // The pointers lead into argv's own strings, which outlive the spawn. The cast only satisfies
    // the C signature; the list must end in a null pointer.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    Exit result;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int wait_status = 0;
    // A child killed by a signal keeps status -1, but its output is still read below to help
    // explain the failure.
    if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    return result;
}

TEST(CAbiProgram, LoadsTheLibraryLogsInUploadsAndFreesEverything) {
    TempDir work;
    test::TestService service;
    // Answers by request instead of from a fixed order: each login gets session 4711, everything
    // else "OK". The quotes are part of the SOAPAction header's value.
    service.reply_with([](const test::RecordedRequest &r) {
        return test::soap_reply(r.header("SOAPAction") == "\"uri:initTrans\"" ? "0000^4711" : "OK");
    });
    std::vector<std::string> argv;
    // An empty setting runs the program directly. Under valgrind, memory errors and definite leaks
    // turn into exit status 1, so the status check below covers them; keeping debug info leaves
    // stack traces readable after the library is unloaded.
    const std::string valgrind = KORVANE_VALGRIND;
    if (!valgrind.empty())
        argv = {valgrind, "--quiet", "--leak-check=full", "--keep-debuginfo=yes",
                "--error-exitcode=1"};
    argv.insert(argv.end(),
                {KORVANE_C_ABI_PROGRAM, KORVANE_SHARED_LIBRARY, service.key(), work.str()});

    // run() reads the output file before returning, so the text is at hand for the failure
    // message.
    const Exit exit = run(argv, work.path() / "output.txt");
    EXPECT_EQ(exit.status, 0) << exit.output;

    // Fetched only after the child has ended, so no request can still be on its way.
    const auto requests = service.requests();
    std::vector<std::string> actions;
    for (const auto &r : requests) actions.push_back(r.header("SOAPAction"));
    EXPECT_EQ(actions, (std::vector<std::string>{"\"uri:initTrans\"", "\"uri:syncWriteVehicleInfo\"",
                                                 "\"uri:initTrans\"", "\"uri:writeFlux\""}));
    // The comparison above does not stop the test when it fails, so this guards the indexing
    // below.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].header("Content-Type"), "application/dime");
    EXPECT_NE(requests[1].body.find("<sid>4711</sid>"), std::string::npos);
    EXPECT_NE(requests[1].body.find("<lSpeed>87</lSpeed>"), std::string::npos);
    EXPECT_NE(requests[1].body.find("picture bytes"), std::string::npos);
    // Session and device are matched as one string, which also fixes their order and that nothing
    // stands between them.
    EXPECT_NE(requests[3].body.find("<sid>4711</sid><strDeviceId>dev-2</strDeviceId>"),
              std::string::npos);
    EXPECT_NE(requests[3].body.find("<lFlux>42</lFlux>"), std::string::npos);
}

}  // namespace
}  // namespace korvane
