// ovpatch's failure lines that come from the engine log: the checksum an
// apply refused, and a CRITICAL engine line, which ends the process inside
// the engine and must reach stderr with or without --verbose.
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using testsupport::readFile;
using testsupport::writeFile;

const QString kFixtures = QStringLiteral(OV3_TEST_DATA_DIR "/ovpatch/ensemble/");

// Runs ovpatch; the exit code goes to exitCode, stderr is returned.
QString runOvpatch(const QStringList &arguments, int *exitCode)
{
    const ToolRun run = testsupport::runTool("ovpatch", arguments);
    EXPECT_TRUE(run.finished) << arguments.join(' ').toStdString();
    *exitCode = run.exitCode;
    return QString::fromUtf8(run.err);
}

// An ensemble patch opens with five varints: magic, version, the old file's
// checksum, the result's checksum and a size.
std::vector<uint32_t> headerFields(const QByteArray &patch, int *headerSize)
{
    std::vector<uint32_t> fields;
    int at = 0;
    while (fields.size() < 5 && at < patch.size()) {
        uint32_t value = 0;
        for (int shift = 0; at < patch.size(); shift += 7) {
            const auto byte = static_cast<uint8_t>(patch[at++]);
            value |= uint32_t(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        fields.push_back(value);
    }
    *headerSize = at;
    return fields;
}

QByteArray varint(uint32_t value)
{
    QByteArray bytes;
    for (; value >= 0x80; value >>= 7)
        bytes.append(static_cast<char>(value | 0x80));
    bytes.append(static_cast<char>(value));
    return bytes;
}

QString hex8(uint32_t value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

TEST(OvpatchMessages, ApplyRefusalNamesTheChecksumAndBothValues)
{
    ScratchDir dir;
    const QString patch = dir.filePath("patch");
    const QString armPatch = dir.filePath("arm_patch");
    int exitCode = -1;
    runOvpatch({"make", kFixtures + "sample_x64_v1.so", kFixtures + "sample_x64_v2.so", patch},
               &exitCode);
    ASSERT_EQ(exitCode, 0);
    // A patch made from the ARM file carries that file's checksum.
    runOvpatch({"make", kFixtures + "sample_arm_v1.so", kFixtures + "sample_arm_v2.so", armPatch},
               &exitCode);
    ASSERT_EQ(exitCode, 0);
    const QByteArray patchBytes = readFile(patch);
    int headerSize = 0;
    const std::vector<uint32_t> fields = headerFields(patchBytes, &headerSize);
    int armHeaderSize = 0;
    const std::vector<uint32_t> armFields = headerFields(readFile(armPatch), &armHeaderSize);
    ASSERT_EQ(fields.size(), 5u);
    ASSERT_EQ(armFields.size(), 5u);

    // The same patch with a result checksum that no result can have.
    const QString wrongResult = dir.filePath("wrong_result");
    QByteArray forged;
    for (uint32_t field : {fields[0], fields[1], fields[2], ~fields[3], fields[4]})
        forged += varint(field);
    forged += patchBytes.mid(headerSize);
    ASSERT_TRUE(writeFile(wrongResult, forged));

    const struct
    {
        QString old;
        QString patch;
        QString line;
    } cases[] = {
        {kFixtures + "sample_arm_v1.so", patch,
         "ovpatch: apply failed: PS_CHECKSUM_MISMATCH (8): checksum mismatch in the old file: "
         "expected " +
             hex8(fields[2]) + ", actual " + hex8(armFields[2]) + "\n"},
        {kFixtures + "sample_x64_v1.so", wrongResult,
         "ovpatch: apply failed: PS_CHECKSUM_MISMATCH (8): checksum mismatch in the result: "
         "expected " +
             hex8(~fields[3]) + ", actual " + hex8(fields[3]) + "\n"},
    };
    for (const auto &c : cases) {
        const QString result = dir.filePath("result");
        const QString err = runOvpatch({"apply", c.old, c.patch, result}, &exitCode);
        EXPECT_EQ(exitCode, 1);
        EXPECT_EQ(err.toStdString(), c.line.toStdString());
        EXPECT_FALSE(QFile::exists(result));
    }
}

// A package cannot hold a file of 4 GiB or more: the engine logs a CRITICAL
// line and ends the process, and that line is the run's one line on stderr
// (with --verbose it always showed). The file is sparse, so it costs no disk.
TEST(OvpatchMessages, CriticalEngineLineReachesStderrWithoutVerbose)
{
    ScratchDir dir;
    const QString big = dir.filePath("big");
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(qint64(4) << 30));
    file.close();

    int exitCode = -1;
    const QString err = runOvpatch({"pack", "--plain", big, dir.filePath("package")}, &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.contains("|CRITICAL|") &&
                err.contains("Assertion failed: value == narrowed_value"))
        << err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("package")));
}

} // namespace
