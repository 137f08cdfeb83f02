// The one-pass reply reader fed bytes, no socket: where the result element is found (prefixes
// bound on outer elements, the first declaration of a prefix counting, a Header before the
// Body), what its text is (character data and CDATA of every descendant, line ends made "\n",
// entities), and what ends the document early or makes it no reply at all.
#include "soap/failure.hpp"
#include "soap/reply_reader.hpp"

#include <korvane/status.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

constexpr const char *kNs = "http://schemas.xmlsoap.org/soap/envelope/";

struct ReaderCase {
    const char *name;
    std::string document;
    std::uint32_t status;  // 0: the result is `text`
    std::string text;      // the result, or a part of the failure's detail
};

std::string envelope(const std::string &body, const std::string &attributes = "") {
    return std::string("<s:Envelope xmlns:s=\"") + kNs + "\"" + attributes + ">" + body + "</s:Envelope>";
}

class ReplyReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReplyReader, FindsTheResultOrRefuses) {
    const ReaderCase &c = GetParam();
    try {
        const std::string result = read_envelope_result(c.document);
        EXPECT_EQ(c.status, 0u) << "read as " << result;
        EXPECT_EQ(result, c.text);
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.status(), c.status) << failure.detail();
        EXPECT_NE(failure.detail().find(c.text), std::string::npos) << failure.detail();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReplyReader,
    ::testing::Values(
        ReaderCase{"TextOfEveryDescendantInOrder",
                   envelope("<s:Body><r><v>a<b>b<!-- c --><?p q?><![CDATA[<c>]]></b>d</v><w>no</w></r></s:Body>"), 0,
                   "ab<c>d"},
        ReaderCase{"LineEndsAndEntities",
                   envelope("<s:Body><r><v>1\r\n2\r3&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#X43;&#;&amp</v></r></s:Body>"),
                   0, "1\n2\n3<>&'\"AB&#X43;&#;&amp"},
        ReaderCase{"LineEndsInCdata", envelope("<s:Body><r><v><![CDATA[1\r\n2\r3]]></v></r></s:Body>"), 0, "1\n2\n3"},
        ReaderCase{"HeaderBeforeTheBody", envelope("<s:Header><x><y>no</y></x></s:Header><s:Body><r><v>yes</v></r></s:Body>"),
                   0, "yes"},
        ReaderCase{"DefaultNamespace",
                   std::string("<Envelope xmlns=\"") + kNs + "\"><Body><r><v>default</v></r></Body></Envelope>", 0,
                   "default"},
        ReaderCase{"PrefixBoundOnTheBody",
                   std::string("<e:Envelope xmlns:e=\"") + kNs + "\"><b:Body xmlns:b=\"" + kNs +
                       "\"><r><v>inner</v></r></b:Body></e:Envelope>",
                   0, "inner"},
        // The first of two declarations of one prefix on an element is the one that counts.
        ReaderCase{"FirstDeclarationCounts",
                   std::string("<s:Envelope xmlns:s=\"urn:other\" xmlns:s=\"") + kNs +
                       "\"><s:Body><r><v>x</v></r></s:Body></s:Envelope>",
                   status::not_soap, ""},
        ReaderCase{"BodyOfAnotherNamespace",
                   envelope("<t:Body xmlns:t=\"urn:other\"><r><v>x</v></r></t:Body>"), status::not_soap, "no Body"},
        ReaderCase{"OnlyTheFirstEnvelopeCounts",
                   envelope("<s:Body/>") + envelope("<s:Body><r><v>second</v></r></s:Body>"), status::no_object, ""},
        ReaderCase{"TextAroundTheEnvelopeIsSkipped", "junk " + envelope("<s:Body><r><v>ok</v></r></s:Body>") + " tail", 0,
                   "ok"},
        // A service that counts the terminator of a C string into its reply still has it read.
        ReaderCase{"ZeroByteEndsTheDocument",
                   envelope("<s:Body><r><v>ok</v></r></s:Body>") + std::string("\0<junk", 6), 0, "ok"},
        ReaderCase{"ZeroByteInsideTheResult",
                   std::string("<s:Envelope xmlns:s=\"") + kNs + "\"><s:Body><r><v>o" +
                       std::string("\0k</v></r></s:Body></s:Envelope>", 32),
                   status::malformed_xml, "not closed"},
        ReaderCase{"FaultFirstCodeAndString",
                   envelope("<s:Body><s:Fault><faultstring>why</faultstring><x/><faultcode>s:Server</faultcode>"
                            "<faultcode>second</faultcode></s:Fault></s:Body>"),
                   status::soap_fault, "s:Server: why"},
        ReaderCase{"MismatchedEndTag", envelope("<s:Body><r><v>x</w></r></s:Body>"), status::malformed_xml,
                   "Start-end tags mismatch"},
        ReaderCase{"AttributeWithoutQuotes", envelope("<s:Body><r a=1><v>x</v></r></s:Body>"), status::malformed_xml,
                   "attribute"},
        ReaderCase{"UnclosedComment", envelope("<s:Body><r><v>x<!-- </v></r></s:Body>"), status::malformed_xml,
                   "comment"},
        ReaderCase{"NoElement", "just text", status::malformed_xml, "No document element"},
        // Malformed XML outranks a DOCTYPE, which outranks a forbidden reference.
        ReaderCase{"DoctypeWithAForbiddenReference",
                   "<!DOCTYPE x [<!-- it's ] -->]>" + envelope("<s:Body><r><v>&#1;</v></r></s:Body>"),
                   status::doctype_refused, ""},
        ReaderCase{"ForbiddenReferenceOutsideTheResult",
                   envelope("<s:Header a=\"&#x1F;\"/><s:Body><r><v>x</v></r></s:Body>"), status::malformed_xml,
                   "U+001F"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
