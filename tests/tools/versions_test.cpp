/*
 * Exercises the versions subcommands of the ov3-publish tool against protoc, using the updater's
 * UpdateMessage.proto schema, and against the UpdateChecker query path served by a
 * LoopbackHttpServer. Answers encoded by the tool are decoded by protoc, and answers encoded by
 * protoc are read by the tool and by the checker, so both sides must agree on the wire format. One
 * test signs with --key and checks the signature with OpensslSignature and the checker. The last
 * test runs a table of refusals, checking exit codes, stderr and that nothing is written. Each
 * test gets its own ScratchDir from the fixture.
 */
#include "crypto.h"
#include "demokey.h"
#include "loopbackhttpserver.h"
#include "opensslsignature.h"
#include "updatechecker.h"

#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The tool's path is resolved once, at static initialisation, through testsupport::toolPath.
const QString Publish = testsupport::toolPath("ov3-publish");
// protoc gets this directory through -I so that UpdateMessage.proto and its imports resolve.
const QString SchemaDir = QString(OV3_SOURCE_DIR) + "/deps/orvane_updateserver_client/src/lib";

using testsupport::runProgram;

// mode is "--encode" or "--decode", joined by '=' to the message type. input goes to protoc's
// stdin, as text format for encode and binary for decode, and the result comes back in out.
ToolRun protoc(const QString &mode, const QByteArray &input)
{
    return runProgram(
        "protoc", {mode + "=com.orvane.update.Versions", "-I", SchemaDir, "UpdateMessage.proto"},
        input);
}

class PublishVersions : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QByteArray readFile(const QString &name) { return testsupport::readFile(dir.filePath(name)); }
    // ASSERT_TRUE in this void helper ends only the helper, not the test; the failure is still
    // recorded as fatal.
    void writeFile(const QString &name, const QByteArray &content)
    {
        ASSERT_TRUE(testsupport::writeFile(dir.filePath(name), content));
    }

    ScratchDir dir;
};

TEST_F(PublishVersions, EncodedAnswerDecodesWithProtoc)
{
    // The first --channel takes two values. The third channel's string holds a space and a colon,
    // so only the first two colons may split name, number and string.
    const ToolRun encoded =
        runProgram(Publish, {"versions", "encode", dir.filePath("answer"), "--license", "7",
                             "--channel", "stable:5001:3.1.4", "beta:5010:3.1.5-beta", "--channel",
                             "alpha:6000:3.2.0 alpha:rc1"});
    ASSERT_EQ(0, encoded.exitCode) << encoded.err.constData();
    EXPECT_TRUE(encoded.err.isEmpty());

    const ToolRun decoded = protoc("--decode", readFile("answer"));
    ASSERT_EQ(0, decoded.exitCode) << decoded.err.constData();
    // protoc's text output lists the channels in the order they were given, with the string
    // intact.
    EXPECT_EQ("licenseAgreementId: 7\n"
              "channels {\n  name: \"stable\"\n  version_number: 5001\n"
              "  version_string: \"3.1.4\"\n}\n"
              "channels {\n  name: \"beta\"\n  version_number: 5010\n"
              "  version_string: \"3.1.5-beta\"\n}\n"
              "channels {\n  name: \"alpha\"\n  version_number: 6000\n"
              "  version_string: \"3.2.0 alpha:rc1\"\n}\n",
              QString::fromUtf8(decoded.out));
}

// A message from an independent encoder, with a duplicate channel and a
// negative number, read back by the tool and by the updater's query path.
TEST_F(PublishVersions, ProtocAnswerDecodesWithToolAndQuery)
{
    // protoc builds the message independently of the tool. It holds a duplicate "stable" channel
    // and a negative version number.
    const ToolRun encoded = protoc("--encode", "licenseAgreementId: 12\n"
                                               "channels { name: \"stable\" version_number: 5001 "
                                               "version_string: \"3.1.4\" }\n"
                                               "channels { name: \"beta\" version_number: -5 "
                                               "version_string: \"b\" }\n"
                                               "channels { name: \"stable\" version_number: 4000 "
                                               "version_string: \"old\" }\n");
    ASSERT_EQ(0, encoded.exitCode) << encoded.err.constData();
    writeFile("answer", encoded.out);

    const ToolRun decoded = runProgram(Publish, {"versions", "decode", dir.filePath("answer")});
    ASSERT_EQ(0, decoded.exitCode) << decoded.err.constData();
    // The tool's decode prints every channel as stored, including the duplicate and the negative
    // number.
    EXPECT_EQ("license 12\nstable:5001:3.1.4\nbeta:-5:b\nstable:4000:old\n",
              QString::fromUtf8(decoded.out));

    // The metatype must be registered so that QSignalSpy can hold UpdateVersions arguments.
    registerUpdateVersionsMetaType();
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.serveSigned("/ov3-client-2", encoded.out);
    // The checker's server address comes from this environment variable, which is cleared once the
    // answer arrives.
    qputenv("OV3_VERSION_SERVER_URL", server.url("/ov3-client-2").toEncoded());
    QObject owner;
    // owner is the checker's parent and deletes it when the test ends.
    UpdateChecker *checker = new UpdateChecker(&owner);
    QSignalSpy answered(checker, SIGNAL(update_available(UpdateVersions)));
    checker->checkForUpdate();
    // Waits up to 10 s for update_available; a timeout fails the test.
    ASSERT_TRUE(answered.wait(10000));
    qunsetenv("OV3_VERSION_SERVER_URL");
    // The expected map holds the first "stable" entry and no 4000 entry, so the query must keep
    // the first of two duplicate channels.
    const UpdateVersions expected{{"stable", {"5001", "3.1.4"}}, {"beta", {"-5", "b"}}};
    EXPECT_EQ(expected, answered.at(0).at(0).value<UpdateVersions>());
}

// With --key, encode writes the signature the updater requires beside the
// answer; openssl agrees that it signs the answer, and the updater's query
// takes the pair from a server.
TEST_F(PublishVersions, SignedAnswerIsAcceptedByTheQuery)
{
    // A private key readable by others may be refused by the tool.
    writeFile("private.der", testsupport::readFile(testsupport::demoPrivateKey()));
    // Owner-only permissions keep the tool from refusing the key as readable by others.
    ASSERT_TRUE(
        QFile::setPermissions(dir.filePath("private.der"), QFile::ReadOwner | QFile::WriteOwner));
    const ToolRun encoded = runProgram(Publish, {"versions", "encode", dir.filePath("answer"),
                                                 "--license", "3", "--channel", "stable:5002:3.1.5",
                                                 "--key", dir.filePath("private.der")});
    ASSERT_EQ(0, encoded.exitCode) << encoded.err.constData();
    // A signed encode writes only files; stdout stays empty.
    EXPECT_TRUE(encoded.out.isEmpty());
    // The signature is written beside the answer as answer.sig and must verify with the demo
    // public key.
    EXPECT_TRUE(OpensslSignature::verify(testsupport::demoPublicKey(), dir.filePath("answer"),
                                         dir.filePath("answer.sig")));

    initCrypto();
    // An updater built with another key would reject an answer signed with the demo key, so the
    // query half is skipped.
    if (!testsupport::compiledKeyIsDemoKey())
        GTEST_SKIP() << "the updater is built with a key other than the demo key";
    registerUpdateVersionsMetaType();
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    // The signature is served at the answer's path with ".sig" appended.
    server.serveFile("/ov3-client-2", dir.filePath("answer"));
    server.serveFile("/ov3-client-2.sig", dir.filePath("answer.sig"));
    qputenv("OV3_VERSION_SERVER_URL", server.url("/ov3-client-2").toEncoded());
    QObject owner;
    UpdateChecker *checker = new UpdateChecker(&owner);
    QSignalSpy answered(checker, SIGNAL(update_available(UpdateVersions)));
    checker->checkForUpdate();
    ASSERT_TRUE(answered.wait(10000));
    qunsetenv("OV3_VERSION_SERVER_URL");
    const UpdateVersions expected{{"stable", {"5002", "3.1.5"}}};
    EXPECT_EQ(expected, answered.at(0).at(0).value<UpdateVersions>());
}

// Every refusal: the exit code, and for failures exactly one line on stderr.
TEST_F(PublishVersions, RefusesBadInput)
{
    writeFile("empty", "");
    // chopped(2) drops the last two bytes, so the message ends in the middle of a field.
    writeFile("truncated", protoc("--encode", "licenseAgreementId: 3\nchannels { name: \"stable\" "
                                              "version_number: 5001 version_string: \"3.1.4\" }\n")
                               .out.chopped(2));
    // This message lacks licenseAgreementId, so decode must refuse it as a required field missing.
    writeFile("nolicense", protoc("--encode", "channels { name: \"stable\" version_number: 1 "
                                              "version_string: \"x\" }\n")
                               .out);
    const QString out = dir.filePath("out");
    // An encode with a valid licence and the given --channel arguments.
    const QStringList encode{"versions", "encode", out, "--license", "1"};
    auto withChannels = [&](const QStringList &channels) {
        return encode + QStringList{"--channel"} + channels;
    };
    const struct
    {
        const char *name;
        QStringList args;
        // 2 means a usage error and 1 a failure, such as a file that cannot be read or a key that
        // is refused.
        int exitCode;
    } rows[] = {
        {"no subcommand", {"versions"}, 2},
        {"unknown subcommand", {"versions", "list"}, 2},
        {"no output", {"versions", "encode", "--license", "1"}, 2},
        {"no licence", {"versions", "encode", out, "--channel", "stable:1:x"}, 2},
        {"licence not a number", {"versions", "encode", out, "--license", "x1"}, 2},
        {"channel without string", withChannels({"stable:1"}), 2},
        {"channel without name", withChannels({":1:x"}), 2},
        {"version not a number", withChannels({"stable:abc:x"}), 2},
        {"negative version", withChannels({"stable:-5:x"}), 2},
        {"version too large", withChannels({"stable:4294967296:x"}), 2},
        {"duplicate channel", withChannels({"stable:1:x", "stable:2:y"}), 2},
        {"empty --channel", withChannels({}), 2},
        {"stray argument", encode + QStringList{"extra"}, 2},
        {"decode without file", {"versions", "decode"}, 2},
        {"--key without file", encode + QStringList{"--key"}, 2},
        {"public key", encode + QStringList{"--key", testsupport::demoPublicKey()}, 1},
        {"missing key", encode + QStringList{"--key", dir.filePath("missing.der")}, 1},
        {"unwritable output",
         {"versions", "encode", dir.filePath("no/such/dir/out"), "--license", "1"},
         1},
        {"missing file", {"versions", "decode", dir.filePath("missing")}, 1},
        {"empty file", {"versions", "decode", dir.filePath("empty")}, 1},
        {"truncated file", {"versions", "decode", dir.filePath("truncated")}, 1},
        {"required field missing", {"versions", "decode", dir.filePath("nolicense")}, 1},
    };
    for (const auto &row : rows) {
        const ToolRun result = runProgram(Publish, row.args);
        EXPECT_EQ(row.exitCode, result.exitCode) << row.name << ": " << result.err.constData();
        EXPECT_TRUE(result.out.isEmpty()) << row.name;
        // A failure must print exactly one stderr line, while a usage error need only print
        // something, since its usage text may span lines.
        if (row.exitCode == 1)
            EXPECT_EQ(1, result.err.count('\n')) << row.name << ": " << result.err.constData();
        else
            EXPECT_FALSE(result.err.isEmpty()) << row.name;
    }
    // Every encode row writes to out, so none of the refusals may have created it or a signature
    // beside it.
    EXPECT_FALSE(QFile::exists(out)) << "a refused encode wrote its output";
    EXPECT_FALSE(QFile::exists(out + ".sig")) << "a refused encode wrote a signature";
}

} // namespace
