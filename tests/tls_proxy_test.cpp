// https and proxies: the certificates the agent trusts (the system's store by default, a CA
// bundle the host names for a private PKI, never a self-signed or misnamed certificate), the
// HTTP proxy the host names with its credentials, and the proxy variables of the environment,
// which the agent never reads. The certificates are made at run time with the openssl command.
#include "forward_proxy.hpp"
#include "operation_calls.hpp"
#include "test_service.hpp"
#include "tls_front.hpp"

#include <korvane/agent.hpp>
#include <korvane/device_key.hpp>
#include <korvane/status.hpp>

#include "soap/dime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {
namespace {

using test::ForwardProxy;
using test::TestService;
using test::TlsFront;

namespace fs = std::filesystem;

// A test CA, a server certificate it signed for 127.0.0.1, one it signed for "localhost"
// only, and a self-signed one for 127.0.0.1; made once per test program, removed at its end.
class Certificates {
public:
    // The CA comes first because signed_by_ca hands ca.pem and ca.key to openssl. Any failing step
    // throws, so a test never goes on with half a set of certificates.
    Certificates() {
        char pattern[] = "/tmp/korvane-tls-XXXXXX";
        // mkdtemp writes the name it chose over the XXXXXX, so the pattern has to be a writable
        // array and not a pointer to a literal.
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        // Shared by the two self-signed certificates. -nodes leaves the key unencrypted, so
        // openssl does not stop to ask for a passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
        run("req -x509" + ec + " -keyout " + path("ca.key") + " -out " + path("ca.pem") +
            " -subj /CN=korvane-test-ca -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        // The subject will be CN=server, so the alternative name alone ties this certificate to
        // 127.0.0.1.
        signed_by_ca("server", "IP:127.0.0.1");
        signed_by_ca("localhost", "DNS:localhost");
        // This one names the right address, so when it is refused the reason is who signed it and
        // not a name that differs.
        run("req -x509" + ec + " -keyout " + path("self.key") + " -out " + path("self.pem") +
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~Certificates() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Only joins the names and does not look at the disk: it serves for files openssl has yet to
    // write and for the bundle that is meant not to exist.
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

private:
    // The shell splits the arguments at spaces, so no single argument may contain one. Output is
    // discarded, which is why the exception carries the whole command: it can be run again by
    // hand.
    void run(const std::string &arguments) {
        const std::string command = std::string(KORVANE_OPENSSL_PROGRAM) + " " + arguments + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    void signed_by_ca(const std::string &name, const std::string &subject_alt_name) {
        // The stream is a temporary that closes at the end of this statement, so the .ext file is
        // complete before openssl reads it below.
        std::ofstream(path(name + ".ext")) << "subjectAltName=" << subject_alt_name
                                           << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        // The request carries just the key and the subject; the alternative name is added when the
        // CA signs.
        run("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + path(name + ".key") +
            " -out " + path(name + ".csr") + " -subj /CN=" + name);
        // -extfile supplies the extensions, and -CAcreateserial creates the CA's serial number
        // file if there is none yet.
        run("x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path("ca.pem") + " -CAkey " +
            path("ca.key") + " -CAcreateserial -out " + path(name + ".pem") + " -extfile " + path(name + ".ext"));
    }
    fs::path dir_;
};

// Built at the first call, so a run that filters out the TLS tests does not start openssl. If the
// constructor throws, the next call tries again.
const Certificates &certificates() {
    static const Certificates made;
    return made;
}

// One row of the trust table. A nonzero status is expected twice over: as the agent's
// last_status() and, through status_message, in the result text.
struct TlsCase {
    const char *name;
    const char *certificate;  // base name of the server's .pem and .key
    const char *ca_bundle;    // base name of the bundle file the agent is told to trust, "" none
    std::uint32_t status;     // 0 : the login is answered
};

// Both settings of the "transport" option: https and proxies go through libcurl under either.
const char *const kTransports[] = {"auto", "curl"};

// Works for any row type with a `name` member. Row and transport are joined, as in
// "SelfSignedIsRefusedByDefault_auto", which keeps the names unique and within the letters, digits
// and underscores googletest accepts.
template <class Case>
std::string case_and_transport(const ::testing::TestParamInfo<std::tuple<Case, const char *>> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

class TlsTest : public ::testing::TestWithParam<std::tuple<TlsCase, const char *>> {};

// Requests pass from the agent to the TLS front and on to the plain service, so the handshake
// count and the request count show how far a login got.
TEST_P(TlsTest, TrustsOnlyWhatItIsToldTo) {
    const TlsCase &c = std::get<0>(GetParam());
    const Certificates &certs = certificates();
    TestService service;
    service.reply_with(test::soap_reply("0000^42"));
    TlsFront front(service.port(), certs.path(std::string(c.certificate) + ".pem"),
                   certs.path(std::string(c.certificate) + ".key"));
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    // An empty name leaves the option untouched, so those rows exercise the default store and not
    // an empty bundle path.
    if (*c.ca_bundle) {
        // Expected to succeed for the missing bundle as well: that row fails at the login, not
        // when the option is set.
        ASSERT_EQ(agent.set_option("ca_bundle", certs.path(c.ca_bundle)), 0);
    }

    // The agent learns the service's address from the device key, so encoding the front's URL is
    // what sends the login through TLS.
    const std::string result = agent.InitTrans("dev-1", encode_device_key(front.url()));
    if (c.status == 0) {
        EXPECT_EQ(result, "0000^42");
        // Exactly one of each: the login needs no second connection and is not sent twice.
        EXPECT_EQ(front.handshakes(), 1);
        EXPECT_EQ(service.request_count(), 1u);
    } else {
        EXPECT_TRUE(result.starts_with("1199^" + status_message(c.status))) << result;
        EXPECT_EQ(agent.last_status(), c.status);
        // The refusal has to come before any HTTP request is passed on, not after the device id
        // has already gone out.
        EXPECT_EQ(service.request_count(), 0u) << "a request went out over a connection not trusted";
    }
}

// Six rows under two transports make twelve tests. The same "server" certificate is refused
// without the bundle and accepted with it, so the bundle alone makes the difference.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsTest,
    ::testing::Combine(::testing::Values(
        TlsCase{"SelfSignedIsRefusedByDefault", "self", "", status::tls_failure},
        TlsCase{"PrivateCaIsRefusedByDefault", "server", "", status::tls_failure},
        TlsCase{"PrivateCaIsTrustedWhenTheHostNamesItsBundle", "server", "ca.pem", 0},
        TlsCase{"SelfSignedIsRefusedUnderAnotherBundle", "self", "ca.pem", status::tls_failure},
        TlsCase{"CertificateForAnotherNameIsRefused", "localhost", "ca.pem", status::tls_failure},
        TlsCase{"BundleThatDoesNotExistRefusesAll", "server", "no-such-bundle.pem", status::tls_failure}),
        ::testing::ValuesIn(kTransports)),
    case_and_transport<TlsCase>);

class TlsTransportTest : public ::testing::TestWithParam<const char *> {};

// One agent object resumes its TLS session on each call's own new connection (TLS 1.3, which
// the front offers); another agent object starts with a full handshake of its own.
TEST_P(TlsTransportTest, CallsOfOneAgentResumeItsSessionOnNewConnections) {
    const Certificates &certs = certificates();
    TestService service;
    service.reply_with(test::soap_reply("0000^42"));
    TlsFront front(service.port(), certs.path("server.pem"), certs.path("server.key"));
    Agent agents[2];
    for (Agent &agent : agents) {
        agent.set_option("diagnostic_log", "");
        ASSERT_EQ(agent.set_option("transport", GetParam()), 0);
        ASSERT_EQ(agent.set_option("ca_bundle", certs.path("ca.pem")), 0);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(agents[0].InitTrans("dev-1", encode_device_key(front.url())), "0000^42");
    EXPECT_EQ(front.handshakes(), 3) << "each call opens its own connection";
    EXPECT_EQ(front.resumed_handshakes(), 2) << "the second and third call resume the first one's session";
    EXPECT_EQ(agents[1].InitTrans("dev-1", encode_device_key(front.url())), "0000^42");
    EXPECT_EQ(front.resumed_handshakes(), 2) << "another agent object shares no session";
    EXPECT_EQ(front.tls13_handshakes(), 4);
}

// The bundle is read at an agent object's first https call and kept: the later calls of the
// same object still verify with it after the file is gone.
TEST_P(TlsTransportTest, OneAgentReadsItsBundleOnce) {
    const Certificates &certs = certificates();
    TestService service;
    service.reply_with(test::soap_reply("0000^42"));
    TlsFront front(service.port(), certs.path("server.pem"), certs.path("server.key"));
    const std::string bundle = certs.path(std::string("kept-") + GetParam() + ".pem");
    fs::copy_file(certs.path("ca.pem"), bundle, fs::copy_options::overwrite_existing);
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", GetParam()), 0);
    ASSERT_EQ(agent.set_option("ca_bundle", bundle), 0);
    EXPECT_EQ(agent.InitTrans("dev-1", encode_device_key(front.url())), "0000^42");
    fs::remove(bundle);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(agent.InitTrans("dev-1", encode_device_key(front.url())), "0000^42");
    EXPECT_EQ(front.handshakes(), 3);
}

INSTANTIATE_TEST_SUITE_P(Transports, TlsTransportTest, ::testing::ValuesIn(kTransports));

// The options take the proxy as given; the environment's variables do not count.
struct ProxyCase {
    const char *name;
    const char *required;                  // credentials the proxy asks for, "" none
    // nullopt leaves the option unset, which is a different case from setting wrong credentials,
    // though both must end in proxy_failure.
    std::optional<const char *> given;     // the agent's "proxy_credentials"
    bool attachment;                       // an upload with a picture: a DIME body
    bool proxy_down;                       // the proxy's port is closed
    std::uint32_t status;                  // 0 : answered
};

class ProxyTest : public ::testing::TestWithParam<std::tuple<ProxyCase, const char *>> {
protected:
    // Done here and not in a constructor because the ASSERT macros return from the function, which
    // a constructor does not allow.
    void SetUp() override {
        char pattern[] = "/tmp/korvane-proxy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        std::ofstream(dir / "picture.jpg", std::ios::binary) << picture;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Logs in through whatever the agent is set to, then makes the call of the row.
    std::string login_and_call(Agent &agent, TestService &service, bool attachment) {
        // For an upload the login's result is dropped, even when the proxy refused it. The upload
        // is then tried anyway, so the result and last_status() checked later are the upload's
        // own.
        const std::string login = agent.InitTrans("dev-1", service.key());
        if (!attachment) return login;
        test::Arguments arguments([&](std::string_view parameter) -> std::optional<std::string> {
            // Has to be tested before the general "LocalPath" line, which would match this name
            // too and leave the upload without its picture. The other path parameters stay empty,
            // so exactly one file is attached.
            if (parameter == "lpszPicLocalPath1") return (dir / "picture.jpg").string();
            if (parameter.find("LocalPath") != std::string_view::npos) return std::string();
            return "v-" + std::string(parameter);
        });
        return test::call_operation(agent, "SyncWriteVehicleInfo", arguments).value_or("no such method");
    }
    fs::path dir;
    // The explicit length keeps the bytes after the \0, where a plain C string would end. A sender
    // that treats the picture as text therefore fails the comparison.
    const std::string picture = std::string("\xFF\xD8\xFF\xE0 a picture \0 with a zero", 27);
};

// Looks at each request from both ends: what the proxy recorded and what reached the service.
TEST_P(ProxyTest, GoesThroughTheNamedProxyWithItsCredentials) {
    const ProxyCase &c = std::get<0>(GetParam());
    TestService service;
    // The header's value includes its quotation marks, so the comparison does too. The login gets
    // a session and any other operation gets "stored", which tells the two results apart.
    service.reply_with([](const test::RecordedRequest &request) {
        return test::soap_reply(request.header("SOAPAction") == "\"uri:initTrans\"" ? "0000^42" : "stored");
    });
    // Held in an optional so that a row can destroy the proxy early. The URL is read first,
    // because the agent is still pointed at it after the port has closed.
    std::optional<ForwardProxy> proxy(std::in_place, c.required);
    const std::string proxy_url = proxy->url();
    if (c.proxy_down) proxy.reset();

    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    ASSERT_EQ(agent.set_option("proxy", proxy_url), 0);
    if (c.given) {
        ASSERT_EQ(agent.set_option("proxy_credentials", *c.given), 0);
    }
    const std::string result = login_and_call(agent, service, c.attachment);

    if (c.status != 0) {
        // The four digits before the ^ depend on the operation that failed: 1199 for the login,
        // 8199 for the upload.
        EXPECT_TRUE(result.starts_with((c.attachment ? "8199^" : "1199^") + status_message(c.status))) << result;
        EXPECT_EQ(agent.last_status(), c.status);
        // Proves that the agent did not fall back to a direct connection when the proxy refused or
        // was down.
        EXPECT_EQ(service.request_count(), 0u);
        return;
    }
    EXPECT_EQ(result, c.attachment ? "stored" : "0000^42");
    const auto requests = service.requests();
    // An upload row makes two requests, the login and then the upload, so back() below is the
    // request under test.
    ASSERT_EQ(requests.size(), c.attachment ? 2u : 1u);
    EXPECT_EQ(requests.back().target, "/korvane");
    const auto seen = proxy->requests();
    ASSERT_FALSE(seen.empty());
    // The absolute URL in the request line shows that the agent addressed a proxy; a direct
    // request would carry just the path.
    EXPECT_EQ(seen.back().request_line, "POST " + service.url() + " HTTP/1.1");
    // Only the last request is checked, since an earlier one may have gone out without credentials
    // and been turned away.
    if (*c.required) {
        EXPECT_EQ(seen.back().proxy_authorization, "Basic " + test::base64(c.required));
    }
    if (c.attachment) {
        // The body went out whole, also where the proxy made libcurl send it a second time.
        EXPECT_EQ(requests.back().header("Content-Type"), "application/dime");
        const auto payloads = parse_dime(requests.back().body);
        // The second payload is the picture. Comparing all its bytes also catches a body cut at
        // the zero.
        ASSERT_EQ(payloads.size(), 2u);
        EXPECT_EQ(payloads[1].data, picture);
    }
}

// Seven rows under two transports. The login and the upload are both tried with wrong credentials,
// because the upload's larger body takes its own path through the agent.
INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyTest,
    ::testing::Combine(::testing::Values(
        ProxyCase{"OpenProxy", "", std::nullopt, false, false, 0},
        ProxyCase{"BasicCredentials", "user:s3cret", "user:s3cret", false, false, 0},
        ProxyCase{"UploadWithAPictureAndCredentials", "user:s3cret", "user:s3cret", true, false, 0},
        ProxyCase{"CredentialsMissing", "user:s3cret", std::nullopt, false, false, status::proxy_failure},
        ProxyCase{"CredentialsWrong", "user:s3cret", "user:guess", false, false, status::proxy_failure},
        ProxyCase{"UploadRefusedByTheProxy", "user:s3cret", "user:guess", true, false, status::proxy_failure},
        ProxyCase{"ProxyNotListening", "", std::nullopt, false, true, status::proxy_failure}),
        ::testing::ValuesIn(kTransports)),
    case_and_transport<ProxyCase>);

// An https endpoint through the proxy: the tunnel asked for with CONNECT, and the proxy's
// refusals of it, each the proxy's failure with the proxy's status whatever libcurl makes of
// the answer (a 407, any other status, a flood of interim answers).
struct TunnelCase {
    const char *name;
    const char *required;               // credentials the proxy asks for, "" none
    std::optional<const char *> given;  // the agent's "proxy_credentials"
    const char *answer;                 // the proxy's answer to every CONNECT; "" : a tunnel
    const char *repeat;                 // sent after it, over and over
    std::uint32_t status;               // 0 : answered
    const char *detail;                 // what the failure text says
};

class TunnelTest : public ::testing::TestWithParam<std::tuple<TunnelCase, const char *>> {};

TEST_P(TunnelTest, OpensTheTunnelOrNamesTheProxysRefusal) {
    const TunnelCase &c = std::get<0>(GetParam());
    const Certificates &certs = certificates();
    TestService service;
    service.reply_with(test::soap_reply("0000^42"));
    TlsFront front(service.port(), certs.path("server.pem"), certs.path("server.key"));
    ForwardProxy proxy(c.required);
    if (*c.answer) proxy.refuse_connect_with(c.answer, c.repeat);

    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", std::get<1>(GetParam())), 0);
    ASSERT_EQ(agent.set_option("ca_bundle", certs.path("ca.pem")), 0);
    ASSERT_EQ(agent.set_option("proxy", proxy.url()), 0);
    if (c.given) {
        ASSERT_EQ(agent.set_option("proxy_credentials", *c.given), 0);
    }
    const std::string result = agent.InitTrans("dev-1", encode_device_key(front.url()));

    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().request_line, "CONNECT 127.0.0.1:" + std::to_string(front.port()) + " HTTP/1.1");
    if (c.status == 0) {
        EXPECT_EQ(result, "0000^42");
        EXPECT_TRUE(seen.back().forwarded);
        EXPECT_EQ(front.handshakes(), 1);
        if (*c.required) {
            EXPECT_EQ(seen.back().proxy_authorization, "Basic " + test::base64(c.required));
        }
        return;
    }
    EXPECT_TRUE(result.starts_with("1199^" + status_message(c.status))) << result;
    EXPECT_NE(result.find(c.detail), std::string::npos) << result;
    EXPECT_EQ(agent.last_status(), c.status);
    EXPECT_EQ(service.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tunnels, TunnelTest,
    ::testing::Combine(::testing::Values(
        TunnelCase{"OpenProxy", "", std::nullopt, "", "", 0, ""},
        TunnelCase{"BasicCredentials", "user:s3cret", "user:s3cret", "", "", 0, ""},
        TunnelCase{"CredentialsMissing", "user:s3cret", std::nullopt, "", "", status::proxy_failure, "(HTTP 407)"},
        TunnelCase{"CredentialsWrong", "user:s3cret", "user:guess", "", "", status::proxy_failure, "(HTTP 407)"},
        TunnelCase{"Redirected", "", std::nullopt,
                   "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", "",
                   status::proxy_failure, "(HTTP 302)"},
        TunnelCase{"RefusedWithAPage", "", std::nullopt,
                   "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 20\r\n\r\n"
                   "<p>not allowed</p>\r\n",
                   "", status::proxy_failure, "(HTTP 403)"},
        TunnelCase{"FloodOfInterimAnswers", "", std::nullopt, "HTTP/1.1 100 Continue\r\n\r\n",
                   "HTTP/1.1 100 Continue\r\nX-Filler: 0123456789abcdef\r\n\r\n", status::proxy_failure, "(HTTP 100)"}),
        ::testing::ValuesIn(kTransports)),
    case_and_transport<TunnelCase>);

// Sets proxy variables for the life of the object, and removes them again.
class ProxyEnvironment {
public:
    // Both spellings are set because programs differ in which one they read. A null no_proxy
    // leaves that pair alone.
    ProxyEnvironment(const std::string &proxy, const char *no_proxy) {
        for (const char *name : kNames) ::setenv(name, proxy.c_str(), 1);
        if (no_proxy) {
            ::setenv("no_proxy", no_proxy, 1);
            ::setenv("NO_PROXY", no_proxy, 1);
        }
    }
    ~ProxyEnvironment() {
        for (const char *name : kNames) ::unsetenv(name);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
    // A copy's destructor would clear the variables while the first object still relies on them.
    ProxyEnvironment(const ProxyEnvironment &) = delete;
    ProxyEnvironment &operator=(const ProxyEnvironment &) = delete;

private:
    static constexpr const char *kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
};

class ProxyVariables : public ::testing::TestWithParam<const char *> {};

// The proxy from the environment works and would pass the login on, so the result text alone
// proves nothing; the empty request list is the real check.
TEST_P(ProxyVariables, AreIgnoredWithoutAProxyOption) {
    TestService service;
    service.reply_with(test::soap_reply("0000^42"));
    ForwardProxy watching;
    // Needs a name: a temporary would be destroyed at once and take the variables with it. It is
    // also set before the agent exists, so reading the environment at construction would show as
    // well.
    const ProxyEnvironment environment(watching.url(), nullptr);
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", GetParam()), 0);
    EXPECT_EQ(agent.InitTrans("dev-1", service.key()), "0000^42");
    EXPECT_TRUE(watching.requests().empty()) << "the agent used a proxy from the environment";
    EXPECT_EQ(service.request_count(), 1u);
}

// Two traps at once: the variables point at a port other than the named proxy's, and no_proxy
// lists the loopback address the service is on. Only the option may decide, so the named proxy
// must see the one request.
TEST_P(ProxyVariables, NoProxyDoesNotBypassTheProxyOption) {
    TestService service;
    service.reply_with(test::soap_reply("0000^42"));
    ForwardProxy named;
    const ProxyEnvironment environment("http://127.0.0.1:1", "127.0.0.1,localhost");
    Agent agent;
    agent.set_option("diagnostic_log", "");
    ASSERT_EQ(agent.set_option("transport", GetParam()), 0);
    ASSERT_EQ(agent.set_option("proxy", named.url()), 0);
    EXPECT_EQ(agent.InitTrans("dev-1", service.key()), "0000^42");
    EXPECT_EQ(named.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ProxyVariables, ::testing::ValuesIn(kTransports));

}  // namespace
}  // namespace korvane
